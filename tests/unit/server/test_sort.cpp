/*
 * Tests UpdateServerRequest::SortBuildsByVersion and its comparator _sortVersion on maps from
 * build key to version text, and the SplitKelmarionVersion splitter they rely on. The order helper
 * reduces a sorted result to its keys, so each expected order reads as a plain list.
 */
#include <gtest/gtest.h>

#include "server/UpdateServerRequest.h"

namespace {

using Entry = std::pair<std::string, std::string>;

// The input map iterates in key order, and the tests expect builds with equal or unusable versions
// to keep that order in the result.
std::vector<std::string> order(const std::map<std::string, std::string>& builds) {
    std::vector<std::string> result;
    for (const Entry& e : UpdateServerRequest::SortBuildsByVersion(builds)) result.push_back(e.first);
    return result;
}

TEST(SortBuilds, NewestFirstByNumbers) {
    // 1.10.0 is newer than 1.2.3: parts are compared as numbers, not text.
    EXPECT_EQ(order({{"1234", "1.2.3"}, {"1235", "1.10.0"}}), (std::vector<std::string>{"1235", "1234"}));
    EXPECT_EQ(order({{"a", "1.99.99"}, {"b", "2.0.0"}}), (std::vector<std::string>{"b", "a"}));
    // Only the low 8 bits of each part count: 260 is 4, so 1.0.5 is newer.
    EXPECT_EQ(order({{"a", "1.0.260"}, {"b", "1.0.5"}}), (std::vector<std::string>{"b", "a"}));
}

TEST(SortBuilds, UnparsableVersionsLastInBuildOrder) {
    std::map<std::string, std::string> builds{
        {"1", ""}, {"2", "1.0.0"}, {"3", "x.y.z"}, {"4", "3.0"}, {"5", "2.0.0"}, {"6", "1.0.0"}, {"7", "1..0"},
    };
    // Equal versions keep build order; entries without three numbers come last.
    EXPECT_EQ(order(builds), (std::vector<std::string>{"5", "2", "6", "1", "3", "4", "7"}));
}

TEST(SortBuilds, ComparisonIsStrict) {
    Entry a{"1", "1.2.3"}, b{"2", "1.2.3"}, c{"3", "1.2.4"}, bad{"4", "abc"};
    // Equal versions must compare false both ways, as a strict weak ordering requires; otherwise
    // sorting can misplace elements.
    EXPECT_FALSE(UpdateServerRequest::_sortVersion(a, b));  // equal versions compare false both ways
    EXPECT_FALSE(UpdateServerRequest::_sortVersion(b, a));
    EXPECT_TRUE(UpdateServerRequest::_sortVersion(c, a));
    EXPECT_FALSE(UpdateServerRequest::_sortVersion(a, c));
    // An unusable version never sorts ahead of a usable one, and compares false against itself,
    // keeping the ordering strict.
    EXPECT_FALSE(UpdateServerRequest::_sortVersion(bad, a));
    EXPECT_TRUE(UpdateServerRequest::_sortVersion(a, bad));
    EXPECT_FALSE(UpdateServerRequest::_sortVersion(bad, bad));
}

TEST(SortBuilds, SplitVersion) {
    EXPECT_EQ(UpdateServerRequest::SplitKelmarionVersion("1.2.3"), (std::vector<std::string>{"1", "2", "3"}));
    // Empty parts are kept, so text with exactly two dots yields three strings; the sort still
    // treats "1..0" as having no three numbers and puts it last.
    EXPECT_EQ(UpdateServerRequest::SplitKelmarionVersion("1..3"), (std::vector<std::string>{"1", "", "3"}));
    EXPECT_TRUE(UpdateServerRequest::SplitKelmarionVersion("1.2").empty());
    EXPECT_TRUE(UpdateServerRequest::SplitKelmarionVersion("1.2.3.4").empty());
    EXPECT_TRUE(UpdateServerRequest::SplitKelmarionVersion("").empty());
}

}  // namespace
