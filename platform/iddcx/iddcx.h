// The part of the Indirect Display Driver class extension (IddCx) that the display driver uses:
// adapter and monitor set-up, monitor modes, swap-chain assignment and the hardware cursor. Our own
// declarations with the class extension's names and shapes, for builds without the Windows Driver
// Kit; record sizes are checked below where the driver relies on them.
#pragma once

#include <wdf.h>
#include <wingdi.h>

// Declared only: the records below hold these as pointers, so no DXGI header is needed to build
// them.
struct IDXGIDevice;
struct IDXGIResource;

// Each handle points to its own never-defined struct, so passing a monitor where an adapter is
// expected fails to compile even though all three are opaque pointers.
typedef struct IDDCX_ADAPTER__* IDDCX_ADAPTER;
typedef struct IDDCX_MONITOR__* IDDCX_MONITOR;
typedef struct IDDCX_SWAPCHAIN__* IDDCX_SWAPCHAIN;

// ---- Adapter ----------------------------------------------------------------------------------

enum IDDCX_ADAPTER_FLAGS : UINT {
    // Every enum here has UINT as its underlying type, so each enum-typed field takes four bytes,
    // which the size checks at the end count on.
    IDDCX_ADAPTER_FLAGS_NONE = 0,
};

enum IDDCX_TRANSMISSION_TYPE : UINT {
    // As in the other enums with an UNINITIALIZED member, zero means no choice made, so a record
    // cleared to zero reads as unset here.
    IDDCX_TRANSMISSION_TYPE_UNINITIALIZED = 0,
    IDDCX_TRANSMISSION_TYPE_WIRED_USB = 1,
    IDDCX_TRANSMISSION_TYPE_WIRED_MIRACAST = 2,
    IDDCX_TRANSMISSION_TYPE_WIRED_OTHER = 3,
    IDDCX_TRANSMISSION_TYPE_NETWORK_OTHER = 9,
};

enum IDDCX_FEATURE_IMPLEMENTATION : UINT {
    IDDCX_FEATURE_IMPLEMENTATION_UNINITIALIZED = 0,
    IDDCX_FEATURE_IMPLEMENTATION_NONE = 1,
    IDDCX_FEATURE_IMPLEMENTATION_HARDWARE = 2,
    IDDCX_FEATURE_IMPLEMENTATION_SOFTWARE = 3,
};

// Size leads this record as it does most others here; it is reached only through the hardware and
// firmware version pointers below.
struct IDDCX_ENDPOINT_VERSION {
    UINT Size;
    UINT MajorVer;
    UINT MinorVer;
    UINT Build;
    UINT SKU;
};

struct IDDCX_ENDPOINT_DIAGNOSTIC_INFO {
    UINT Size;
    IDDCX_TRANSMISSION_TYPE TransmissionType;
    PCWSTR pEndPointFriendlyName;
    PCWSTR pEndPointModelName;
    PCWSTR pEndPointManufacturerName;
    IDDCX_ENDPOINT_VERSION* pHardwareVersion;
    IDDCX_ENDPOINT_VERSION* pFirmwareVersion;
    IDDCX_FEATURE_IMPLEMENTATION GammaSupport;
};

// Passed to IddCxAdapterInitAsync through IDARG_IN_ADAPTER_INIT::pCaps.
struct IDDCX_ADAPTER_CAPS {
    UINT Size;
    IDDCX_ADAPTER_FLAGS Flags;
    UINT MaxDisplayPipelineRate;
    UINT MaxMonitorsSupported;
    IDDCX_ENDPOINT_DIAGNOSTIC_INFO EndPointDiagnostics;
    UINT StaticDesktopReencodeFrameCount;
};

// Input to IddCxAdapterInitAsync; the adapter handle comes back separately in
// IDARG_OUT_ADAPTER_INIT.
struct IDARG_IN_ADAPTER_INIT {
    WDFDEVICE WdfDevice;
    IDDCX_ADAPTER_CAPS* pCaps;
    PWDF_OBJECT_ATTRIBUTES ObjectAttributes;
};

struct IDARG_OUT_ADAPTER_INIT {
    IDDCX_ADAPTER AdapterObject;
};

struct IDARG_IN_ADAPTER_INIT_FINISHED {
    NTSTATUS AdapterInitStatus;
};

// ---- Monitors and modes -----------------------------------------------------------------------

enum IDDCX_MONITOR_DESCRIPTION_TYPE : UINT {
    IDDCX_MONITOR_DESCRIPTION_TYPE_UNINITIALIZED = 0,
    IDDCX_MONITOR_DESCRIPTION_TYPE_EDID = 1,
};

// Describes DataSize bytes at pData; Type says how to read them, EDID being the only kind
// declared.
struct IDDCX_MONITOR_DESCRIPTION {
    UINT Size;
    IDDCX_MONITOR_DESCRIPTION_TYPE Type;
    UINT DataSize;
    PVOID pData;
};

// Embeds the description by value, so its 24 bytes count toward this record's asserted 56.
struct IDDCX_MONITOR_INFO {
    UINT Size;
    DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY MonitorType;
    UINT ConnectorIndex;
    IDDCX_MONITOR_DESCRIPTION MonitorDescription;
    GUID MonitorContainerId;
};

enum IDDCX_MONITOR_MODE_ORIGIN : UINT {
    IDDCX_MONITOR_MODE_ORIGIN_UNINITIALIZED = 0,
    IDDCX_MONITOR_MODE_ORIGIN_MONITORDESCRIPTOR = 1,
    IDDCX_MONITOR_MODE_ORIGIN_DRIVER = 2,
};

// Origin tells whether the mode came from the descriptor or from the driver; these fill the arrays
// handed to the parse and default-mode callbacks below.
struct IDDCX_MONITOR_MODE {
    UINT Size;
    IDDCX_MONITOR_MODE_ORIGIN Origin;
    DISPLAYCONFIG_VIDEO_SIGNAL_INFO MonitorVideoSignalInfo;
};

// Unlike the monitor mode, the signal info is wrapped in DISPLAYCONFIG_TARGET_MODE and followed by
// a 64-bit bandwidth, so this record is eight bytes longer.
struct IDDCX_TARGET_MODE {
    UINT Size;
    DISPLAYCONFIG_TARGET_MODE TargetVideoSignalInfo;
    UINT64 RequiredBandwidth;
};

struct IDARG_IN_MONITORCREATE {
    PWDF_OBJECT_ATTRIBUTES ObjectAttributes;
    IDDCX_MONITOR_INFO* pMonitorInfo;
};

struct IDARG_OUT_MONITORCREATE {
    IDDCX_MONITOR MonitorObject;
};

// Output of IddCxMonitorArrival: an adapter LUID and a target id.
struct IDARG_OUT_MONITORARRIVAL {
    LUID OsAdapterLuid;
    UINT OsTargetId;
};

// Pairs a capacity, MonitorModeBufferInputCount, with the mode array pMonitorModes; the out record
// answers with a count and a preferred index into that array. The default-mode and target-mode
// records below follow the same split.
struct IDARG_IN_PARSEMONITORDESCRIPTION {
    IDDCX_MONITOR_DESCRIPTION MonitorDescription;
    UINT MonitorModeBufferInputCount;
    IDDCX_MONITOR_MODE* pMonitorModes;
};

struct IDARG_OUT_PARSEMONITORDESCRIPTION {
    UINT MonitorModeBufferOutputCount;
    UINT PreferredMonitorModeIdx;
};

struct IDARG_IN_GETDEFAULTDESCRIPTIONMODES {
    UINT DefaultMonitorModeBufferInputCount;
    IDDCX_MONITOR_MODE* pDefaultMonitorModes;
};

struct IDARG_OUT_GETDEFAULTDESCRIPTIONMODES {
    UINT DefaultMonitorModeBufferOutputCount;
    UINT PreferredMonitorModeIdx;
};

struct IDARG_IN_QUERYTARGETMODES {
    IDDCX_MONITOR_DESCRIPTION MonitorDescription;
    UINT TargetModeBufferInputCount;
    IDDCX_TARGET_MODE* pTargetModes;
};

struct IDARG_OUT_QUERYTARGETMODES {
    UINT TargetModeBufferOutputCount;
};

// The values 1 and 2 occupy separate bits.
enum IDDCX_PATH_FLAGS : UINT {
    IDDCX_PATH_FLAGS_NONE = 0,
    IDDCX_PATH_FLAGS_CHANGED = 1,
    IDDCX_PATH_FLAGS_ACTIVE = 2,
};

// MonitorObject is an IDDCX_MONITOR handle; an array of PathCount paths reaches
// EVT_IDD_CX_ADAPTER_COMMIT_MODES through IDARG_IN_COMMITMODES.
struct IDDCX_PATH {
    UINT Size;
    IDDCX_MONITOR MonitorObject;
    IDDCX_PATH_FLAGS Flags;
    DISPLAYCONFIG_VIDEO_SIGNAL_INFO TargetVideoSignalInfo;
};

struct IDARG_IN_COMMITMODES {
    UINT PathCount;
    const IDDCX_PATH* pPaths;
};

// ---- Swap chains ------------------------------------------------------------------------------

struct IDARG_IN_SETSWAPCHAIN {
    IDDCX_SWAPCHAIN hSwapChain;
    HANDLE hNextSurfaceAvailable;
    LUID RenderAdapterLuid;
};

struct IDARG_IN_SWAPCHAINSETDEVICE {
    IDXGIDevice* pDevice;
};

struct IDDCX_METADATA {
    UINT Size;
    UINT64 PresentationFrameNumber;
    UINT DirtyRectCount;
    UINT MoveRegionCount;
    UINT HwProtectedSurface;
    IDXGIResource* pSurface;
};

struct IDARG_OUT_RELEASEANDACQUIREBUFFER {
    IDDCX_METADATA MetaData;
};

// ---- Hardware cursor --------------------------------------------------------------------------

enum IDDCX_XOR_CURSOR_SUPPORT : UINT {
    IDDCX_XOR_CURSOR_SUPPORT_UNINITIALIZED = 0,
    IDDCX_XOR_CURSOR_SUPPORT_NONE = 1,
    IDDCX_XOR_CURSOR_SUPPORT_FULL = 2,
    IDDCX_XOR_CURSOR_SUPPORT_EMULATION = 3,
};

enum IDDCX_CURSOR_SHAPE_TYPE : UINT {
    IDDCX_CURSOR_SHAPE_TYPE_UNINITIALIZED = 0,
    IDDCX_CURSOR_SHAPE_TYPE_MASKED_COLOR = 1,
    IDDCX_CURSOR_SHAPE_TYPE_ALPHA = 2,
};

// Five four-byte fields, which give the 20 bytes asserted at the end.
struct IDDCX_CURSOR_CAPS {
    UINT Size;
    IDDCX_XOR_CURSOR_SUPPORT ColorXorCursorSupport;
    BOOL AlphaCursorSupport;
    UINT MaxX;
    UINT MaxY;
};

struct IDARG_IN_SETUP_HWCURSOR {
    IDDCX_CURSOR_CAPS CursorInfo;
    HANDLE hNewCursorDataAvailable;
};

// Pairs the byte count ShapeBufferSizeInBytes with the buffer pShapeBuffer, alongside LastShapeId.
struct IDARG_IN_QUERY_HWCURSOR {
    UINT LastShapeId;
    UINT ShapeBufferSizeInBytes;
    PBYTE pShapeBuffer;
};

struct IDDCX_CURSOR_SHAPE_INFO {
    UINT Size;
    UINT ShapeId;
    IDDCX_CURSOR_SHAPE_TYPE CursorType;
    UINT Width;
    UINT Height;
    UINT Pitch;
    UINT XHot;
    UINT YHot;
};

struct IDARG_OUT_QUERY_HWCURSOR {
    BOOL IsCursorVisible;
    INT X;
    INT Y;
    BOOL IsCursorShapeUpdated;
    IDDCX_CURSOR_SHAPE_INFO CursorShapeInfo;
};

// ---- Driver callbacks -------------------------------------------------------------------------

typedef NTSTATUS EVT_IDD_CX_ADAPTER_INIT_FINISHED(IDDCX_ADAPTER AdapterObject,
                                                  const IDARG_IN_ADAPTER_INIT_FINISHED* pInArgs);
// Each callback is declared as a function type and then as a pointer to it, so a driver can
// declare its handler with the function type and have the compiler check the signature.
typedef NTSTATUS EVT_IDD_CX_ADAPTER_COMMIT_MODES(IDDCX_ADAPTER AdapterObject,
                                                 const IDARG_IN_COMMITMODES* pInArgs);
typedef NTSTATUS
EVT_IDD_CX_PARSE_MONITOR_DESCRIPTION(const IDARG_IN_PARSEMONITORDESCRIPTION* pInArgs,
                                     IDARG_OUT_PARSEMONITORDESCRIPTION* pOutArgs);
typedef NTSTATUS
EVT_IDD_CX_MONITOR_GET_DEFAULT_DESCRIPTION_MODES(IDDCX_MONITOR MonitorObject,
                                                 const IDARG_IN_GETDEFAULTDESCRIPTIONMODES* pInArgs,
                                                 IDARG_OUT_GETDEFAULTDESCRIPTIONMODES* pOutArgs);
typedef NTSTATUS EVT_IDD_CX_MONITOR_QUERY_TARGET_MODES(IDDCX_MONITOR MonitorObject,
                                                       const IDARG_IN_QUERYTARGETMODES* pInArgs,
                                                       IDARG_OUT_QUERYTARGETMODES* pOutArgs);
typedef NTSTATUS EVT_IDD_CX_MONITOR_ASSIGN_SWAPCHAIN(IDDCX_MONITOR MonitorObject,
                                                     const IDARG_IN_SETSWAPCHAIN* pInArgs);
typedef NTSTATUS EVT_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN(IDDCX_MONITOR MonitorObject);

typedef EVT_IDD_CX_ADAPTER_INIT_FINISHED* PFN_IDD_CX_ADAPTER_INIT_FINISHED;
typedef EVT_IDD_CX_ADAPTER_COMMIT_MODES* PFN_IDD_CX_ADAPTER_COMMIT_MODES;
typedef EVT_IDD_CX_PARSE_MONITOR_DESCRIPTION* PFN_IDD_CX_PARSE_MONITOR_DESCRIPTION;
typedef EVT_IDD_CX_MONITOR_GET_DEFAULT_DESCRIPTION_MODES*
    PFN_IDD_CX_MONITOR_GET_DEFAULT_DESCRIPTION_MODES;
typedef EVT_IDD_CX_MONITOR_QUERY_TARGET_MODES* PFN_IDD_CX_MONITOR_QUERY_TARGET_MODES;
typedef EVT_IDD_CX_MONITOR_ASSIGN_SWAPCHAIN* PFN_IDD_CX_MONITOR_ASSIGN_SWAPCHAIN;
typedef EVT_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN* PFN_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN;

// Size comes first, then seven callback pointers in a fixed order; IDD_CX_CLIENT_CONFIG_INIT below
// prepares it.
struct IDD_CX_CLIENT_CONFIG {
    ULONG Size;
    PFN_IDD_CX_PARSE_MONITOR_DESCRIPTION EvtIddCxParseMonitorDescription;
    PFN_IDD_CX_ADAPTER_INIT_FINISHED EvtIddCxAdapterInitFinished;
    PFN_IDD_CX_ADAPTER_COMMIT_MODES EvtIddCxAdapterCommitModes;
    PFN_IDD_CX_MONITOR_GET_DEFAULT_DESCRIPTION_MODES EvtIddCxMonitorGetDefaultDescriptionModes;
    PFN_IDD_CX_MONITOR_QUERY_TARGET_MODES EvtIddCxMonitorQueryTargetModes;
    PFN_IDD_CX_MONITOR_ASSIGN_SWAPCHAIN EvtIddCxMonitorAssignSwapChain;
    PFN_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN EvtIddCxMonitorUnassignSwapChain;
};

// Value-initialising the whole record zeroes every callback pointer, so only those the driver sets
// afterwards are non-null; Size is stored last because this assignment clears it too.
inline void IDD_CX_CLIENT_CONFIG_INIT(IDD_CX_CLIENT_CONFIG* Config) {
    *Config = IDD_CX_CLIENT_CONFIG{};
    Config->Size = sizeof(IDD_CX_CLIENT_CONFIG);
}

// ---- Class extension functions ----------------------------------------------------------------

extern "C" {
// Declared with C linkage so these names match the unmangled definitions in
// framework_stub_win.cpp, which forward each call to the bound FrameworkFunctions table.
NTSTATUS IddCxDeviceInitConfig(PWDFDEVICE_INIT DeviceInit, const IDD_CX_CLIENT_CONFIG* Config);
NTSTATUS IddCxDeviceInitialize(WDFDEVICE Device);
NTSTATUS IddCxAdapterInitAsync(const IDARG_IN_ADAPTER_INIT* pInArgs,
                               IDARG_OUT_ADAPTER_INIT* pOutArgs);
NTSTATUS IddCxMonitorCreate(IDDCX_ADAPTER AdapterObject, const IDARG_IN_MONITORCREATE* pInArgs,
                            IDARG_OUT_MONITORCREATE* pOutArgs);
NTSTATUS IddCxMonitorArrival(IDDCX_MONITOR MonitorObject, IDARG_OUT_MONITORARRIVAL* pOutArgs);
NTSTATUS IddCxMonitorDeparture(IDDCX_MONITOR MonitorObject);
HRESULT IddCxSwapChainSetDevice(IDDCX_SWAPCHAIN SwapChainObject,
                                const IDARG_IN_SWAPCHAINSETDEVICE* pInArgs);
HRESULT IddCxSwapChainReleaseAndAcquireBuffer(IDDCX_SWAPCHAIN SwapChainObject,
                                              IDARG_OUT_RELEASEANDACQUIREBUFFER* pOutArgs);
HRESULT IddCxSwapChainFinishedProcessingFrame(IDDCX_SWAPCHAIN SwapChainObject);
NTSTATUS IddCxMonitorSetupHardwareCursor(IDDCX_MONITOR MonitorObject,
                                         const IDARG_IN_SETUP_HWCURSOR* pInArgs);
NTSTATUS IddCxMonitorQueryHardwareCursor(IDDCX_MONITOR MonitorObject,
                                         const IDARG_IN_QUERY_HWCURSOR* pInArgs,
                                         IDARG_OUT_QUERY_HWCURSOR* pOutArgs);
}

// The sizes the driver writes into these records' Size fields.
static_assert(sizeof(IDDCX_MONITOR_MODE) == 56);
// On a 64-bit build: Size 4, padding 4 to align the 48-byte signal info on 8, then the signal
// info, then the 8-byte RequiredBandwidth, 4 + 4 + 48 + 8 = 64.
static_assert(sizeof(IDDCX_TARGET_MODE) == 64);
// Size, MonitorType and ConnectorIndex take 12 bytes, 4 bytes of padding put the description at
// offset 16, and its 24 bytes plus the 16-byte GUID reach 56.
static_assert(sizeof(IDDCX_MONITOR_INFO) == 56);
// Three UINTs take 12 bytes and pData is aligned to 16, so 16 + 8 = 24; with 4-byte pointers the
// record would be 16 and the build stops here.
static_assert(sizeof(IDDCX_MONITOR_DESCRIPTION) == 24);
// Size, ColorXorCursorSupport, AlphaCursorSupport, MaxX and MaxY are four bytes each: 5 × 4 = 20.
static_assert(sizeof(IDDCX_CURSOR_CAPS) == 20);
