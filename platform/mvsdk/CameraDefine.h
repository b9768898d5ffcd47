#pragma once
// Scalar and record types of the camera SDK: only the fields the program uses.

typedef int BOOL;
typedef int INT;
typedef unsigned int UINT;
typedef unsigned char BYTE;

typedef int CameraHandle;
typedef int CameraSdkStatus;

// Pixel formats of frames and of the image processor's output.
#define CAMERA_MEDIA_TYPE_MONO8 0x01080001u
#define CAMERA_MEDIA_TYPE_BGR8 0x02180015u

// One enumerated camera.
typedef struct {
    char acFriendlyName[32];  // NUL-terminated when shorter than the array
} tSdkCameraDevInfo;

typedef struct {
    BOOL bMonoSensor;  // nonzero: monochrome sensor
} tSdkIspCapacity;

typedef struct {
    tSdkIspCapacity sIspCapacity;
} tSdkCameraCapbility;

typedef struct {
    INT iIndex;
    INT iHOffsetFOV;
    INT iVOffsetFOV;
    INT iWidthFOV;
    INT iHeightFOV;
    INT iWidth;
    INT iHeight;
} tSdkImageResolution;

// Describes one frame handed out by CameraGetImageBuffer.
typedef struct {
    UINT uiMediaType;
    INT iWidth;
    INT iHeight;
} tSdkFrameHead;
