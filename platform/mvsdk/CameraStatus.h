#pragma once
// Status codes of the camera SDK calls. Zero is success; every other value is
// a failure the caller may print.

#define CAMERA_STATUS_SUCCESS 0
#define CAMERA_STATUS_FAILED (-1)
#define CAMERA_STATUS_NO_DEVICE_FOUND (-2)
#define CAMERA_STATUS_INVALID_HANDLE (-3)
#define CAMERA_STATUS_INVALID_PARAMETER (-4)
#define CAMERA_STATUS_NOT_SUPPORTED (-5)
#define CAMERA_STATUS_NO_MEMORY (-6)
#define CAMERA_STATUS_NOT_INITIALIZED (-7)
#define CAMERA_STATUS_TIME_OUT (-12)
