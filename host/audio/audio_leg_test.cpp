// When a session subscribes to the audio hub: the device asks (ClientCaps bit 1) and the `audio`
// setting, read at each ClientCaps, allows it.
#include "host/audio/audio_leg.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host/base/log.h"

namespace quillspring {
namespace {

struct Hub {
    AudioHubHooks Hooks() {
        return {[this](std::function<void(std::vector<uint8_t>)>) {
                    events.push_back("subscribe");
                    return uint64_t{42};
                },
                [this](uint64_t id) { events.push_back("unsubscribe " + std::to_string(id)); },
                [this] { return setting; }};
    }
    bool setting = false;
    std::vector<std::string> events;
};

TEST(SessionAudioLeg, FollowsTheDeviceAndTheSetting) {
    Hub hub;
    ScopedLogCapture log;
    {
        SessionAudioLeg leg(hub.Hooks(), [](std::vector<uint8_t>) {});
        leg.OnClientCaps(0x2); // setting off: nothing
        EXPECT_TRUE(hub.events.empty());
        hub.setting = true; // takes effect with the next ClientCaps
        EXPECT_TRUE(hub.events.empty());
        leg.OnClientCaps(0x3);
        leg.OnClientCaps(0x2); // already subscribed
        EXPECT_EQ(hub.events, std::vector<std::string>{"subscribe"});
        leg.OnClientCaps(0x1);
        EXPECT_EQ(hub.events, (std::vector<std::string>{"subscribe", "unsubscribe 42"}));
        leg.OnClientCaps(0x2);
    } // the session's end drops the subscription
    EXPECT_EQ(hub.events, (std::vector<std::string>{"subscribe", "unsubscribe 42", "subscribe",
                                                    "unsubscribe 42"}));
    EXPECT_EQ(log.Text(), "[audio] client caps=0x3 (audio) — audio leg armed\n"
                          "[audio] client caps=0x1 (no audio) — audio leg disarmed\n"
                          "[audio] client caps=0x2 (audio) — audio leg armed\n");
}

TEST(SessionAudioLeg, SocketTiersSayWifi) {
    Hub hub;
    hub.setting = true;
    ScopedLogCapture log;
    {
        SessionAudioLeg leg(
            hub.Hooks(), [](std::vector<uint8_t>) {}, "wifi client caps");
        leg.OnClientCaps(0x2);
        leg.OnClientCaps(0x0);
    }
    EXPECT_EQ(log.Text(), "[audio] wifi client caps=0x2 (audio) — audio leg armed\n"
                          "[audio] wifi client caps=0x0 (no audio) — audio leg disarmed\n");
}

// Until the hub exists its hooks are empty, or only partly filled: the leg never subscribes, never
// says it is armed, and its end calls nothing.
TEST(SessionAudioLeg, NothingWithoutAHub) {
    ScopedLogCapture log;
    int subscribes = 0;
    int unsubscribes = 0;
    const auto subscribe = [&](std::function<void(std::vector<uint8_t>)>) {
        ++subscribes;
        return uint64_t{7};
    };
    const auto unsubscribe = [&](uint64_t) { ++unsubscribes; };
    const AudioHubHooks partial_hubs[] = {
        {},                                     // no hub at all
        {{}, unsubscribe, [] { return true; }}, // setting on, nothing to subscribe to
        {subscribe, unsubscribe, {}},           // no setting to allow it
    };
    for (const AudioHubHooks& hub : partial_hubs) {
        SessionAudioLeg leg(hub, [](std::vector<uint8_t>) {});
        leg.OnClientCaps(0x2);
        leg.OnClientCaps(0x3);
        leg.Disarm();
    }
    EXPECT_EQ(subscribes, 0);
    EXPECT_EQ(unsubscribes, 0);
    EXPECT_EQ(log.Text(), "");
}

} // namespace
} // namespace quillspring
