/*
 * Tests PairedDeviceStore in two settings. StoreTest builds stores whose save function counts
 * calls, records the last text and can be made to fail; these check each change's rules, error
 * reporting and concurrent use. StoreFileTest opens real files in a temporary folder to check
 * missing, damaged, intact and unreadable lists.
 */
#include "host/pairing/paired_device_store.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "host/base/log.h"
#include "host/pairing/base64.h"
#include "host/pairing/pairing_protocol.h"
#include "host/pairing/testing/temp_folder.h"

namespace quillspring {
namespace {

Key32 Key(uint8_t fill) {
    Key32 k;
    k.fill(fill);
    return k;
}

// Each stored record gets the label "old N" and lastSeen 100, so tests can tell whether a change
// rewrote them.
PairedDevice Stored(uint8_t fill, std::string device_id, std::string alias) {
    PairedDevice d;
    d.pk = Key(fill);
    d.fp = KeyFingerprint(d.pk);
    d.label = "old " + std::to_string(fill);
    d.last_seen = 100;
    d.device_id = std::move(device_id);
    d.alias = std::move(alias);
    return d;
}

// A store whose saves are counted and can be made to fail.
class StoreTest : public ::testing::Test {
protected:
    // saves_ and save_ok_ are atomic because the concurrency test saves from several threads.
    // last_text_ is written only inside the store's mutex, and the test reads it after the threads
    // are joined.
    std::unique_ptr<PairedDeviceStore> Make(std::vector<PairedDevice> devices) {
        return std::make_unique<PairedDeviceStore>(std::move(devices),
                                                   [this](const std::string& t) {
                                                       ++saves_;
                                                       last_text_ = t;
                                                       return save_ok_.load();
                                                   });
    }
    std::atomic<int> saves_{0};
    std::atomic<bool> save_ok_{true};
    std::string last_text_;
};

TEST_F(StoreTest, PinOfANewKeyReplacesEveryPinOfItsDeviceId) {
    auto store =
        Make({Stored(1, "aaaa000000000001", ""), Stored(2, "bbbb000000000002", "Mine"),
              Stored(3, "aaaa000000000001", "Desk"), Stored(4, "aaaa000000000001", "Old")});
    // Records 1, 3 and 4 share the new pin's deviceId, so three are removed and only record 2
    // survives before the new one.
    const PinResult pin = store->Pin(Key(9), "Galaxy", 500, "aaaa000000000001", "android");
    EXPECT_EQ(pin.removed, 3u);
    EXPECT_TRUE(pin.saved);
    const auto list = store->Snapshot();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].fp, KeyFingerprint(Key(2)));
    const PairedDevice& pinned = list[1];
    EXPECT_EQ(pinned.fp, KeyFingerprint(Key(9)));
    EXPECT_EQ(pinned.label, "Galaxy");
    EXPECT_EQ(pinned.alias, "Desk") << "the first non-empty alias of the replaced pins";
    EXPECT_EQ(pinned.last_seen, 500);
    EXPECT_EQ(pinned.kind, "android");
    // The save received the list as it stands after the change.
    EXPECT_EQ(last_text_, SerializePairedDevices(list));
}

TEST_F(StoreTest, PinOfAStoredKeyOnlyUpdatesLastSeenAndEmptyMetadata) {
    auto store = Make({Stored(1, "", "Alias")});
    // The stored key ignores "New label" but fills the empty deviceId and kind.
    const PinResult pin = store->Pin(Key(1), "New label", 900, "0011223344556677", "ipad");
    EXPECT_EQ(pin.removed, 0u);
    EXPECT_EQ(saves_, 1);
    const PairedDevice d = *store->FindByKey(Key(1));
    EXPECT_EQ(d.label, "old 1");
    EXPECT_EQ(d.last_seen, 900);
    EXPECT_EQ(d.device_id, "0011223344556677");
    EXPECT_EQ(d.kind, "ipad");

    // A second Pin with other metadata keeps the values already filled.
    store->Pin(Key(1), "", 901, "ffffffffffffffff", "android");
    EXPECT_EQ(store->FindByKey(Key(1))->device_id, "0011223344556677") << "filled only when empty";
    EXPECT_EQ(store->FindByKey(Key(1))->kind, "ipad");
}

TEST_F(StoreTest, TouchUpdatesKnownKeysAndIgnoresUnknownOnes) {
    auto store = Make({Stored(1, "", "")});
    // An unknown key writes nothing, so saves_ stays 0.
    EXPECT_EQ(store->Touch(Key(7), "x", 5, "", ""), StoreChange::NotFound);
    EXPECT_EQ(saves_, 0);

    EXPECT_EQ(store->Touch(Key(1), "Renamed", 700, "", "iphone"), StoreChange::Saved);
    PairedDevice d = *store->FindByKey(Key(1));
    EXPECT_EQ(d.label, "Renamed");
    EXPECT_EQ(d.last_seen, 700);
    EXPECT_EQ(d.kind, "iphone");

    // The same label and empty metadata still count as Saved, because Touch writes for every known
    // key.
    EXPECT_EQ(store->Touch(Key(1), "", 800, "", ""), StoreChange::Saved);
    EXPECT_EQ(store->FindByKey(Key(1))->label, "Renamed") << "an empty label keeps the old one";
    // A 31-byte key cannot match a stored 32-byte key.
    EXPECT_FALSE(store->FindByKey(std::vector<uint8_t>(31, 1)));
}

TEST_F(StoreTest, SetAliasCleansAndSavesOnlyChanges) {
    auto store = Make({Stored(1, "", ""), Stored(2, "", "")});
    const std::string fp = KeyFingerprint(Key(2));
    struct Case {
        const char* alias;
        StoreChange result;
        const char* stored;
    };
    const Case cases[] = {
        {"  Living room TV ", StoreChange::Saved, "Living room TV"},
        {"Living room TV", StoreChange::Unchanged, "Living room TV"},
        {"Tab\x01\x7f\tlet", StoreChange::Saved, "Tablet"},
        {"    ", StoreChange::Saved, ""},
        {"", StoreChange::Unchanged, ""},
    };
    int expected_saves = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(store->SetAlias(fp, c.alias), c.result) << c.alias;
        if (c.result == StoreChange::Saved) ++expected_saves;
        EXPECT_EQ(saves_, expected_saves) << c.alias;
        // The record at index 1 holds Key(2), the one whose fingerprint is changed.
        EXPECT_EQ(store->Snapshot()[1].alias, c.stored) << c.alias;
    }
    EXPECT_EQ(store->SetAlias("nope", "x"), StoreChange::NotFound);
}

TEST_F(StoreTest, RevokeRemovesEveryRecordOfTheFingerprint) {
    // twin shares Key(1) and its fingerprint with the first record but has another label, so
    // Revoke must remove both.
    PairedDevice twin = Stored(1, "", "");
    twin.label = "twin";
    auto store = Make({Stored(1, "", ""), Stored(2, "", ""), twin});
    EXPECT_EQ(store->Revoke(KeyFingerprint(Key(1))), StoreChange::Saved);
    ASSERT_EQ(store->Snapshot().size(), 1u);
    EXPECT_EQ(store->Revoke(KeyFingerprint(Key(1))), StoreChange::NotFound);
    // The NotFound Revoke wrote nothing, leaving one save in total.
    EXPECT_EQ(saves_, 1);
}

// A Forget whose file write fails must say so: the old file would trust the device again at the
// next start.
TEST_F(StoreTest, FailedSavesAreReportedToTheCaller) {
    auto store = Make({Stored(1, "", ""), Stored(2, "", "")});
    save_ok_ = false;
    // Every kind of change is still made in memory when its save fails.
    EXPECT_EQ(store->Revoke(KeyFingerprint(Key(1))), StoreChange::SaveFailed);
    EXPECT_EQ(store->SetAlias(KeyFingerprint(Key(2)), "x"), StoreChange::SaveFailed);
    EXPECT_EQ(store->Touch(Key(2), "", 1, "", ""), StoreChange::SaveFailed);
    EXPECT_FALSE(store->Pin(Key(3), "n", 1, "", "").saved);
    save_ok_ = true;
    EXPECT_EQ(store->Touch(Key(2), "", 2, "", ""), StoreChange::Saved);
    // The failed Revoke and Pin stayed in memory: the list is Key(2) and Key(3), and the next
    // successful save writes both.
    EXPECT_EQ(ParsePairedDevices(last_text_).size(), 2u) << "the next save writes the whole list";
}

TEST_F(StoreTest, ConcurrentChangesAreNeitherLostNorTorn) {
    auto store = Make({});
    std::vector<std::thread> threads;
    // 4 threads of 25 distinct keys, filled 1 to 100, so no two threads touch the same record and
    // the final list must hold 100.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const auto key = Key(static_cast<uint8_t>(t * 25 + i + 1));
                store->Pin(key, "dev", i, "", "");
                store->Touch(key, "dev2", i + 1, "", "");
                store->SetAlias(KeyFingerprint(key), "a" + std::to_string(i));
                (void)store->Snapshot();
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto list = store->Snapshot();
    EXPECT_EQ(list.size(), 100u);
    // Saves happen under the mutex, so the last text written matches the final list with no
    // interleaving.
    EXPECT_EQ(ParsePairedDevices(last_text_), list) << "the last save holds the final list";
    // In each thread Touch follows Pin, so every record ends labelled "dev2".
    for (const auto& d : list) EXPECT_EQ(d.label, "dev2");
}

class StoreFileTest : public ::testing::Test {
protected:
    testing::TempFolder dir_;
    std::filesystem::path file() const { return dir_.path() / kPairedDevicesFileName; }
    std::filesystem::path bad_copy() const { return dir_.path() / "paired-devices.json.bad"; }
};

TEST_F(StoreFileTest, MissingFileGivesAnEmptyStoreAndTheFirstChangeWritesIt) {
    // The sub folder does not exist yet. The first save creates it, and reopening reads back the
    // same list.
    auto store = PairedDeviceStore::OpenFile(dir_.path() / "sub");
    EXPECT_TRUE(store->Snapshot().empty());
    EXPECT_TRUE(store->Pin(Key(1), "x", 3, "", "").saved);
    const auto reopened = PairedDeviceStore::OpenFile(dir_.path() / "sub");
    EXPECT_EQ(reopened->Snapshot(), store->Snapshot());
}

// A damaged list serves the records it still holds and is kept, byte for byte, as
// paired-devices.json.bad: a device approved in that run is then saved in a clean list, and what
// the damage hides can still be brought back by hand.
TEST_F(StoreFileTest, ADamagedFileIsKeptAsBadAndTheNextChangeWritesACleanList) {
    const std::vector<PairedDevice> two = {Stored(1, "", ""), Stored(2, "", "")};
    const std::string text = SerializePairedDevices(two);
    // The second record's key is replaced by a 31-byte one in the text, so parsing drops that
    // record and keeps only Key(1).
    std::string short_key = SerializePairedDevices({Stored(1, "", ""), Stored(3, "", "")});
    const std::string pk = Base64Encode(Key(3));
    short_key.replace(short_key.find(pk), pk.size(), Base64Encode(std::vector<uint8_t>(31, 3)));
    const struct {
        const char* what;
        std::string damaged;
        std::vector<PairedDevice> kept;
    } cases[] = {
        {"cut in the third record", text.substr(0, text.size() - 1) + ",{\"fp\":", two},
        {"garbage", std::string("\x00\x01garbage", 9), {}},
        {"a record whose key is 31 bytes", short_key, {Stored(1, "", "")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The copy is removed before each case, so every case proves OpenFile made its own.
        std::filesystem::remove(bad_copy());
        testing::WriteFile(file(), c.damaged);
        ScopedLogCapture log;
        auto store = PairedDeviceStore::OpenFile(dir_.path());
        EXPECT_EQ(store->Snapshot(), c.kept);
        EXPECT_EQ(log.Text(), "[pair] paired-devices.json is damaged - starting with the " +
                                  std::to_string(c.kept.size()) +
                                  " paired device(s) it still holds; kept the damaged file as "
                                  "paired-devices.json.bad\n");
        EXPECT_EQ(testing::ReadFile(bad_copy()), c.damaged);

        // The owner approves a device in this run: it outlasts the run.
        EXPECT_TRUE(store->Pin(Key(7), "x", 3, "", "").saved);
        std::vector<PairedDevice> expected = c.kept;
        expected.push_back(store->Snapshot().back());
        bool intact = false;
        EXPECT_EQ(ParsePairedDevices(testing::ReadFile(file()), &intact), expected);
        EXPECT_TRUE(intact);
        EXPECT_EQ(testing::ReadFile(bad_copy()), c.damaged) << "the copy keeps the old bytes";
        EXPECT_EQ(PairedDeviceStore::OpenFile(dir_.path())->Snapshot(), expected);
    }
}

// Without a copy of the damaged list nothing goes over it: the records it still holds serve this
// run, and changes stay in memory.
TEST_F(StoreFileTest, ADamagedFileThatCannotBeCopiedIsLeftAsItIs) {
    const std::vector<PairedDevice> two = {Stored(1, "", ""), Stored(2, "", "")};
    const std::string text = SerializePairedDevices(two);
    const std::string damaged = text.substr(0, text.size() - 1) + ",{\"fp\":";
    testing::WriteFile(file(), damaged);
    // A non-empty folder at the copy's path makes the atomic write fail.
    std::filesystem::create_directories(bad_copy() / "inside"); // nothing can be written there
    ScopedLogCapture log;
    auto store = PairedDeviceStore::OpenFile(dir_.path());
    EXPECT_EQ(store->Snapshot(), two);
    EXPECT_TRUE(log.Contains("[pair] paired-devices.json is damaged and could not be kept as "
                             "paired-devices.json.bad (err="))
        << log.Text();
    EXPECT_TRUE(log.Contains(") - starting with the 2 paired device(s) it still holds and leaving "
                             "the file as it is\n"));
    // Saves are refused for the whole run, so neither a Pin nor a Revoke reaches the file, and the
    // damaged bytes remain.
    EXPECT_FALSE(store->Pin(Key(7), "x", 3, "", "").saved);
    EXPECT_EQ(store->Revoke(two[0].fp), StoreChange::SaveFailed);
    EXPECT_TRUE(log.Contains("[pair] paired-devices.json not saved: it could not be read at "
                             "start\n"));
    EXPECT_EQ(testing::ReadFile(file()), damaged);
    EXPECT_TRUE(std::filesystem::is_directory(bad_copy() / "inside"));
}

TEST_F(StoreFileTest, AnIntactFileMakesNoCopy) {
    const std::vector<PairedDevice> two = {Stored(1, "", ""), Stored(2, "", "")};
    // A trailing CRLF still parses as intact, so the file is not treated as damaged.
    testing::WriteFile(file(), SerializePairedDevices(two) + "\r\n"); // a hand's editor
    ScopedLogCapture log;
    EXPECT_EQ(PairedDeviceStore::OpenFile(dir_.path())->Snapshot(), two);
    EXPECT_EQ(log.Text(), "");
    EXPECT_FALSE(std::filesystem::exists(bad_copy()));
}

// A list that exists but cannot be read (here a folder in its place) must not be overwritten.
TEST_F(StoreFileTest, UnreadableFileIsNeverOverwritten) {
    // A folder with content at the file's path makes the read fail rather than look missing.
    std::filesystem::create_directories(file() / "inside");
    ScopedLogCapture log;
    auto store = PairedDeviceStore::OpenFile(dir_.path());
    EXPECT_TRUE(store->Snapshot().empty());
    EXPECT_TRUE(log.Contains("[pair] cannot read paired-devices.json"));
    // The refused Pin shows the store did not replace the folder with a new list.
    EXPECT_FALSE(store->Pin(Key(1), "x", 3, "", "").saved);
    EXPECT_TRUE(std::filesystem::is_directory(file() / "inside"));
}

} // namespace
} // namespace quillspring
