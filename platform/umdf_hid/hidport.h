// The HID minidriver interface as a user-mode HID minidriver sees it, declared by us for builds
// without the Windows Driver Kit: the descriptors and attributes it hands the HID class, and the
// control codes of the requests the class sends it. mingw's <ddk/hidclass.h> carries placeholder
// values for these codes, so it is never included next to this file.
#pragma once

#include <windows.h>

#include <winioctl.h>

#pragma pack(push, 1)
typedef struct _HID_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdHID;
    UCHAR bCountry;
    UCHAR bNumDescriptors;
    struct _HID_DESCRIPTOR_DESC_LIST {
        UCHAR bReportType;
        USHORT wReportLength;
    } DescriptorList[1];
} HID_DESCRIPTOR, *PHID_DESCRIPTOR;
#pragma pack(pop)
static_assert(sizeof(HID_DESCRIPTOR) == 9, "the HID class reads exactly 9 bytes");

typedef struct _HID_DEVICE_ATTRIBUTES {
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
    USHORT Reserved[11];
} HID_DEVICE_ATTRIBUTES, *PHID_DEVICE_ATTRIBUTES;
static_assert(sizeof(HID_DEVICE_ATTRIBUTES) == 32, "the HID class reads exactly 32 bytes");

#define HID_CTL_CODE(id) CTL_CODE(FILE_DEVICE_KEYBOARD, (id), METHOD_NEITHER, FILE_ANY_ACCESS)

#define IOCTL_HID_GET_DEVICE_DESCRIPTOR HID_CTL_CODE(0)
#define IOCTL_HID_GET_REPORT_DESCRIPTOR HID_CTL_CODE(1)
#define IOCTL_HID_READ_REPORT HID_CTL_CODE(2)
#define IOCTL_HID_WRITE_REPORT HID_CTL_CODE(3)
#define IOCTL_HID_GET_DEVICE_ATTRIBUTES HID_CTL_CODE(9)
#define IOCTL_UMDF_HID_SET_FEATURE HID_CTL_CODE(20)
#define IOCTL_UMDF_HID_GET_FEATURE HID_CTL_CODE(21)
#define IOCTL_UMDF_HID_SET_OUTPUT_REPORT HID_CTL_CODE(22)
#define IOCTL_UMDF_HID_GET_INPUT_REPORT HID_CTL_CODE(23)

static_assert(IOCTL_HID_GET_DEVICE_DESCRIPTOR == 0xB0003);
static_assert(IOCTL_HID_GET_REPORT_DESCRIPTOR == 0xB0007);
static_assert(IOCTL_HID_READ_REPORT == 0xB000B);
static_assert(IOCTL_HID_WRITE_REPORT == 0xB000F);
static_assert(IOCTL_HID_GET_DEVICE_ATTRIBUTES == 0xB0027);
static_assert(IOCTL_UMDF_HID_SET_FEATURE == 0xB0053);
static_assert(IOCTL_UMDF_HID_GET_FEATURE == 0xB0057);
static_assert(IOCTL_UMDF_HID_SET_OUTPUT_REPORT == 0xB005B);
static_assert(IOCTL_UMDF_HID_GET_INPUT_REPORT == 0xB005F);
