// The JSONTestSuite parsing cases (unpacked by scripts/setup): every y_ case must be accepted,
// every n_ case refused except the ones the manifest dialect accepts on purpose, and no i_ case
// may crash or read outside its text (the build runs under the sanitizers).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <string>

#include "host/update/json_reader.h"

namespace quillspring {
namespace {

// n_ cases the manifest dialect accepts: its number grammar takes an optional minus and then any
// run of digits, ".", "e", "E", "+" and "-" (the manifest reader checks the numbers it uses), and
// form feed is white space.
const std::set<std::string> kAcceptedOnPurpose = {
    "n_array_just_minus.json",
    "n_number_++.json",
    "n_number_+1.json",
    "n_number_-01.json",
    "n_number_0.1.2.json",
    "n_number_-1.0..json",
    "n_number_0.3e+.json",
    "n_number_0.3e.json",
    "n_number_0.e1.json",
    "n_number_0_capital_E+.json",
    "n_number_0_capital_E.json",
    "n_number_0e+.json",
    "n_number_0e.json",
    "n_number_1.0e+.json",
    "n_number_1.0e-.json",
    "n_number_1.0e.json",
    "n_number_2.e+3.json",
    "n_number_2.e-3.json",
    "n_number_2.e3.json",
    "n_number_9.e+.json",
    "n_number_expression.json",
    "n_number_invalid+-.json",
    "n_number_neg_int_starting_with_zero.json",
    "n_number_neg_real_without_int_part.json",
    "n_number_real_without_fractional_part.json",
    "n_number_starting_with_dot.json",
    "n_number_with_leading_zero.json",
    "n_number_-2..json",
    "n_number_.-1.json",
    "n_number_.2e-3.json",
    "n_number_1eE2.json",
    "n_structure_whitespace_formfeed.json",
};

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(JsonTestSuite, AcceptsAndRefusesAsTheSuiteSays) {
    const std::filesystem::path dir = QS_JSON_TEST_SUITE_DIR;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir << " missing: run scripts/setup";
    int seen[3] = {};
    std::set<std::string> accepted_n;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const std::string text = ReadFile(entry.path());
        JsonValue value;
        const bool ok = JsonReader(text).ParseDocument(value);
        switch (name[0]) {
        case 'y':
            ++seen[0];
            EXPECT_TRUE(ok) << name;
            break;
        case 'n':
            ++seen[1];
            if (ok) accepted_n.insert(name);
            break;
        default:
            ++seen[2]; // either answer is right; surviving it is the test
            break;
        }
    }
    EXPECT_EQ(seen[0], 95);
    EXPECT_EQ(seen[1], 188);
    EXPECT_EQ(seen[2], 35);
    std::set<std::string> unexpected, missing;
    std::ranges::set_difference(accepted_n, kAcceptedOnPurpose,
                                std::inserter(unexpected, unexpected.end()));
    std::ranges::set_difference(kAcceptedOnPurpose, accepted_n,
                                std::inserter(missing, missing.end()));
    EXPECT_TRUE(unexpected.empty()) << "accepted: " << testing::PrintToString(unexpected);
    EXPECT_TRUE(missing.empty()) << "refused: " << testing::PrintToString(missing);
}

} // namespace
} // namespace quillspring
