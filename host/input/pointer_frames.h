// Device pointers turned into Windows pointer frames: the coordinate conversions and the tracker
// that remembers which pens and fingers Windows has been told about, so that every pointer the
// device stops reporting is lifted or taken out of range. Portable; the injector owns one tracker
// and calls it from the session's reader thread under the session's input mutex.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/input_messages.h"
#include "host/stream/stream_sniffer.h"

namespace quillspring {

// The desktop rectangle device coordinates are mapped onto, in virtual-desktop pixels.
using InjectionRect = DisplayRect;

inline bool SameRect(const InjectionRect& a, const InjectionRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Windows' pointer flag values, as the synthetic pointer API takes them.
inline constexpr uint32_t kPointerFrameInRange = 0x2;
inline constexpr uint32_t kPointerFrameInContact = 0x4;
inline constexpr uint32_t kPointerFramePrimary = 0x2000;
inline constexpr uint32_t kPointerFrameDown = 0x10000;
inline constexpr uint32_t kPointerFrameUpdate = 0x20000;
inline constexpr uint32_t kPointerFrameUp = 0x40000;
inline constexpr uint32_t kPenFrameBarrel = 0x1;
inline constexpr uint32_t kPenFrameEraser = 0x4;
inline constexpr uint32_t kPenMaskPressure = 0x1;
inline constexpr uint32_t kPenMaskRotation = 0x2;
inline constexpr uint32_t kPenMaskTilt = 0xC; // tilt x and tilt y
inline constexpr uint32_t kTouchMaskContactArea = 0x1;

// A u16 device coordinate onto n pixels, to the nearest pixel (0 for n < 2).
int32_t ToPixel(uint16_t v, int32_t n);
// a / b to the nearest integer, halves away from zero; b > 0.
int64_t DivNearest(int64_t a, int64_t b);
// The device coordinate's position in HIMETRIC from the virtual-screen origin.
int32_t ToHimetric(uint16_t v, int32_t rect_origin, int32_t extent, int32_t screen_origin,
                   int32_t dpi);
// Device pressure 0..65535 onto 0..1024, as the device sends it (not scaled by pressureMax).
uint32_t PenPressure(uint16_t pressure);
int32_t TiltDegrees(int16_t hundredths);       // clamped to -90..90
uint32_t RotationDegrees(uint16_t hundredths); // 0..359
uint32_t PenMaskFor(uint32_t axis_mask);
// The touch device's contact count: 0 (unknown) gives 10, more than 10 gives 10.
uint32_t TouchContactsFor(uint8_t max_contacts);

// Where frames land: the target rectangle, the virtual-screen origin and the system DPI.
struct FrameMapping {
    InjectionRect rect;
    int32_t origin_x = 0;
    int32_t origin_y = 0;
    int32_t dpi_x = 96;
    int32_t dpi_y = 96;
    uint32_t pen_mask = 0;
};

struct PointerFrame {
    uint8_t id = 0;
    uint32_t pointer_flags = 0;
    uint32_t pen_flags = 0;
    uint32_t pen_mask = 0;
    int32_t pixel_x = 0;
    int32_t pixel_y = 0;
    int32_t himetric_x = 0;
    int32_t himetric_y = 0;
    uint32_t pressure = 0; // 0..1024
    uint32_t rotation = 0; // 0..359
    int32_t tilt_x = 0;    // -90..90
    int32_t tilt_y = 0;
    bool is_pen = false;

    friend bool operator==(const PointerFrame&, const PointerFrame&) = default;
};

// The pointers Windows currently knows as hovering or down.
class PointerTracker {
public:
    // max_touch: the touch device's contact count; no more fingers than that are ever reported.
    explicit PointerTracker(uint32_t max_touch) : max_touch_(max_touch) {}

    // The frames for one sample, pens and fingers in sample order, then the pointers the device
    // dropped. A later record of an id already seen in the sample is ignored. A new finger that
    // finds every touch contact taken is left out of this frame and sets fingers_dropped().
    std::vector<PointerFrame> Build(const InputSample& sample, const FrameMapping& mapping);
    // Forgets every pointer (the devices were destroyed, so Windows forgot them too).
    void Forget();

    bool fingers_dropped() const { return fingers_dropped_; }
    void clear_fingers_dropped() { fingers_dropped_ = false; }
    int32_t primary_touch_id() const { return primary_touch_id_; }
    size_t tracked() const { return contacts_.size(); }

private:
    struct Contact {
        uint8_t state = 0; // 1 hovering, 2 down
        bool is_pen = false;
        int32_t pixel_x = 0;
        int32_t pixel_y = 0;
        int32_t himetric_x = 0;
        int32_t himetric_y = 0;
    };

    uint32_t max_touch_;
    std::map<uint8_t, Contact> contacts_;
    int32_t primary_touch_id_ = -1;
    bool fingers_dropped_ = false;
};

} // namespace quillspring
