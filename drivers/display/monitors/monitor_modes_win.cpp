// The display framework's mode questions, answered from the driver's EDIDs and mode tables.
#include "drivers/display/driver/callback_barrier_win.h"
#include "drivers/display/driver/context_wrappers_win.h"
#include "drivers/display/driver/driver_log.h"
#include "drivers/display/monitors/indirect_monitor_context_win.h"
#include "drivers/display/monitors/monitor_modes.h"

using quillspring::CallbackBarrier;
using quillspring::DisplayMode;
using quillspring::kMonitorModeCount;
using quillspring::kMonitorModes;
using quillspring::kTargetModeCount;
using quillspring::kTargetModes;
using quillspring::MonitorModeAnswer;
using quillspring::SignalTiming;

namespace {

// Copies the plain timing into the Windows structure field by field; the value-initialised struct
// leaves every field not named here zero.
DISPLAYCONFIG_VIDEO_SIGNAL_INFO ToSignalInfo(const SignalTiming& t) {
    DISPLAYCONFIG_VIDEO_SIGNAL_INFO s{};
    s.pixelRate = t.pixelRate;
    s.hSyncFreq = {t.hSyncNumerator, t.hSyncDenominator};
    s.vSyncFreq = {t.vSyncNumerator, t.vSyncDenominator};
    s.activeSize = {t.activeWidth, t.activeHeight};
    s.totalSize = {t.totalWidth, t.totalHeight};
    s.AdditionalSignalInfo.videoStandard = t.videoStandard;
    s.AdditionalSignalInfo.vSyncFreqDivider = t.vSyncFreqDivider;
    // The value is cast straight to the enumeration, so SignalTiming's number must match the
    // Windows numbering.
    s.scanLineOrdering = static_cast<DISPLAYCONFIG_SCANLINE_ORDERING>(t.scanLineOrdering);
    return s;
}

// Writes the 29 monitor modes and returns the index of the one closest to the given mode.
UINT FillMonitorModes(IDDCX_MONITOR_MODE* out, const DisplayMode& mode,
                      IDDCX_MONITOR_MODE_ORIGIN origin) {
    // The caller must provide room for kMonitorModeCount entries; each caller below writes only
    // after checking the capacity itself or through AnswerMonitorDescription.
    for (size_t i = 0; i < kMonitorModeCount; ++i) {
        out[i].Size = sizeof(IDDCX_MONITOR_MODE);
        out[i].Origin = origin;
        out[i].MonitorVideoSignalInfo =
            ToSignalInfo(quillspring::MonitorModeTiming(kMonitorModes[i]));
    }
    // The mode only chooses the preferred index: the same 29 entries are written for every mode,
    // and a mode with zero width or height gives index 0.
    return static_cast<UINT>(
        quillspring::PickPreferredMode(kMonitorModes, mode.width, mode.height, 0, mode.refreshHz));
}

} // namespace

NTSTATUS ParseMonitorDescription(const IDARG_IN_PARSEMONITORDESCRIPTION* pInArgs,
                                 IDARG_OUT_PARSEMONITORDESCRIPTION* pOutArgs) {
    return CallbackBarrier("ParseMonitorDescription", [&]() -> NTSTATUS {
        const IDDCX_MONITOR_DESCRIPTION& d = pInArgs->MonitorDescription;
        // A null pData becomes an empty span, which AnswerMonitorDescription rejects as invalid
        // unless the capacity is zero.
        const std::span<const uint8_t> edid =
            d.pData ? std::span<const uint8_t>(static_cast<const uint8_t*>(d.pData), d.DataSize)
                    : std::span<const uint8_t>();
        const MonitorModeAnswer answer =
            quillspring::AnswerMonitorDescription(edid, pInArgs->MonitorModeBufferInputCount);
        // The count is written on every outcome, the refusals included, so the framework can size
        // its buffer and ask again.
        pOutArgs->MonitorModeBufferOutputCount = answer.count;
        switch (answer.result) {
        // Capacity zero: the framework only asked how many modes there are.
        case MonitorModeAnswer::Result::CountOnly:
            return STATUS_SUCCESS;
        case MonitorModeAnswer::Result::BufferTooSmall:
            return STATUS_BUFFER_TOO_SMALL;
        case MonitorModeAnswer::Result::InvalidDescription:
            return STATUS_INVALID_PARAMETER;
        case MonitorModeAnswer::Result::Filled:
            break;
        }
        // This is reached only for Filled, so pMonitorModes has room for at least
        // kMonitorModeCount entries.
        pOutArgs->PreferredMonitorModeIdx = FillMonitorModes(
            pInArgs->pMonitorModes, answer.edidMode, IDDCX_MONITOR_MODE_ORIGIN_MONITORDESCRIPTOR);
        const DisplayMode& e = answer.edidMode;
        // The index comes from PickPreferredMode over kMonitorModes with default 0, so it is
        // within range for this lookup.
        const DisplayMode& p = kMonitorModes[pOutArgs->PreferredMonitorModeIdx];
        quillspring::DriverLog(
            "[quillspring] ParseMonitorDescription: edid mode %ux%u@%u -> preferred %ux%u@%u\n",
            e.width, e.height, e.refreshHz, p.width, p.height, p.refreshHz);
        return STATUS_SUCCESS;
    });
}

NTSTATUS EvtMonitorGetDefaultDescriptionModes(IDDCX_MONITOR MonitorObject,
                                              const IDARG_IN_GETDEFAULTDESCRIPTIONMODES* pInArgs,
                                              IDARG_OUT_GETDEFAULTDESCRIPTIONMODES* pOutArgs) {
    return CallbackBarrier("EvtMonitorGetDefaultDescriptionModes", [&]() -> NTSTATUS {
        // The count is always reported. The modes and the preferred index are written only when
        // the buffer holds all 29; a smaller buffer still returns success with nothing filled.
        pOutArgs->DefaultMonitorModeBufferOutputCount = kMonitorModeCount;
        if (pInArgs->DefaultMonitorModeBufferInputCount >= kMonitorModeCount) {
            const auto context = MonitorContextOf(MonitorObject);
            // Here the preferred mode follows the mode the device asked for rather than an EDID; a
            // monitor without a context falls back to a value-initialised DisplayMode.
            const DisplayMode desired = context ? context->DesiredMode() : DisplayMode{};
            pOutArgs->PreferredMonitorModeIdx = FillMonitorModes(
                pInArgs->pDefaultMonitorModes, desired, IDDCX_MONITOR_MODE_ORIGIN_DRIVER);
        }
        return STATUS_SUCCESS;
    });
}

NTSTATUS EvtMonitorQueryTargetModes(IDDCX_MONITOR, const IDARG_IN_QUERYTARGETMODES* pInArgs,
                                    IDARG_OUT_QUERYTARGETMODES* pOutArgs) {
    // Every monitor gets the same 35 target modes; the monitor argument is not read.
    return CallbackBarrier("EvtMonitorQueryTargetModes", [&]() -> NTSTATUS {
        pOutArgs->TargetModeBufferOutputCount = kTargetModeCount;
        if (pInArgs->TargetModeBufferInputCount >= kTargetModeCount) {
            for (size_t i = 0; i < kTargetModeCount; ++i) {
                IDDCX_TARGET_MODE& t = pInArgs->pTargetModes[i];
                // Each entry is reset before it is filled, so nothing from the framework's buffer
                // survives.
                t = IDDCX_TARGET_MODE{};
                t.Size = sizeof(IDDCX_TARGET_MODE);
                t.TargetVideoSignalInfo.targetVideoSignalInfo =
                    ToSignalInfo(quillspring::TargetModeTiming(kTargetModes[i]));
                t.RequiredBandwidth = 0;
            }
        }
        return STATUS_SUCCESS;
    });
}

NTSTATUS CommitModes(IDDCX_ADAPTER, const IDARG_IN_COMMITMODES* pInArgs) {
    return CallbackBarrier("CommitModes", [&]() -> NTSTATUS {
        for (UINT i = 0; i < pInArgs->PathCount; ++i) {
            const IDDCX_PATH& path = pInArgs->pPaths[i];
            // Paths that are inactive or have no monitor are skipped, as are monitors whose
            // context lookup gives none.
            if (!(path.Flags & IDDCX_PATH_FLAGS_ACTIVE) || !path.MonitorObject) continue;
            const auto context = MonitorContextOf(path.MonitorObject);
            if (!context) continue;
            const DISPLAYCONFIG_VIDEO_SIGNAL_INFO& signal = path.TargetVideoSignalInfo;
            // The target signal's active size and vSync become the committed size and refresh.
            // CommitPath keeps the old values for any zero part, while the log line below still
            // prints what the path carried.
            context->CommitPath(signal.activeSize.cx, signal.activeSize.cy,
                                signal.vSyncFreq.Numerator, signal.vSyncFreq.Denominator);
            // A square size logs as landscape, since only cy greater than cx counts as portrait.
            quillspring::DriverLog("[quillspring] CommitModes captured %ux%u (%s)\n",
                                   static_cast<unsigned>(signal.activeSize.cx),
                                   static_cast<unsigned>(signal.activeSize.cy),
                                   signal.activeSize.cy > signal.activeSize.cx ? "portrait"
                                                                               : "landscape");
        }
        // Success is returned even when no path was active or had a context.
        return STATUS_SUCCESS;
    });
}
