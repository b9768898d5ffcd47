#pragma once
// Functions of the camera SDK that the program calls. Every call returns a
// CameraSdkStatus (CameraStatus.h): CAMERA_STATUS_SUCCESS (0) or a failure.
#include "CameraDefine.h"
#include "CameraStatus.h"

#ifdef __cplusplus
extern "C" {
#endif

CameraSdkStatus CameraSdkInit(int iLanguageSel);
// *piNums holds the capacity of pCameraList on entry and the count found on return.
CameraSdkStatus CameraEnumerateDevice(tSdkCameraDevInfo* pCameraList, INT* piNums);
CameraSdkStatus CameraInit(tSdkCameraDevInfo* pCameraInfo, int emParamLoadMode, int emTeam,
                           CameraHandle* pCameraHandle);
CameraSdkStatus CameraUnInit(CameraHandle hCamera);
CameraSdkStatus CameraGetCapability(CameraHandle hCamera, tSdkCameraCapbility* pCameraInfo);
CameraSdkStatus CameraSetIspOutFormat(CameraHandle hCamera, UINT uFormat);
CameraSdkStatus CameraPlay(CameraHandle hCamera);
CameraSdkStatus CameraGetImageResolution(CameraHandle hCamera, tSdkImageResolution* psCurVideoSize);
CameraSdkStatus CameraSetImageResolution(CameraHandle hCamera, tSdkImageResolution* pImageResolution);
CameraSdkStatus CameraSetAeState(CameraHandle hCamera, BOOL bAeState);
CameraSdkStatus CameraSetFrameSpeed(CameraHandle hCamera, int iFrameSpeed);
CameraSdkStatus CameraSetExposureTime(CameraHandle hCamera, double fExposureTime);
CameraSdkStatus CameraSetWbMode(CameraHandle hCamera, BOOL bAuto);
CameraSdkStatus CameraSetOnceWB(CameraHandle hCamera);
CameraSdkStatus CameraSetTriggerMode(CameraHandle hCamera, int iModeSel);
// Waits up to wTimes milliseconds for a frame; the raw buffer stays valid until
// CameraReleaseImageBuffer.
CameraSdkStatus CameraGetImageBuffer(CameraHandle hCamera, tSdkFrameHead* pFrameInfo, BYTE** pbyBuffer,
                                     UINT wTimes);
// Converts a raw buffer into the output format set by CameraSetIspOutFormat,
// rows packed, and sets pFrInfo->uiMediaType to that format.
CameraSdkStatus CameraImageProcess(CameraHandle hCamera, BYTE* pbyIn, BYTE* pbyOut, tSdkFrameHead* pFrInfo);
CameraSdkStatus CameraReleaseImageBuffer(CameraHandle hCamera, BYTE* pbyBuffer);

#ifdef __cplusplus
}
#endif
