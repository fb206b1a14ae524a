// Appending a document's string array to a list.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <string>
#include <vector>

#include "full_list.hpp"
#include "list_check.hpp"
#include "qelt.h"

namespace {

using Items = std::vector<std::string>;

// result is the list's item count afterwards, including earlier items, when the member is an
// array; otherwise it is 0 even with items held.
struct ArrayCase {
    const char *name;
    const char *doc;
    const char *key;
    Items before;
    int result;
    Items after;
};

// Only string elements are appended, each once and in array order. For example,
// [1,"a",null,"a",{"a":1},["a"],true] gives just "a", for a count of 1.
TEST(ServiceCfgListGetFromArray, StringsOnceInArrayOrder)
{
    const ArrayCase cases[] = {
        {"strings in order", R"({"k":["b","a","c"]})", "k", {}, 3, {"b", "a", "c"}},
        {"count includes earlier items", R"({"k":["a"]})", "k", {"x", "y"}, 3, {"x", "y", "a"}},
        {"non-strings and repeats skipped",
         R"({"k":[1,"a",null,"a",{"a":1},["a"],true]})",
         "k",
         {},
         1,
         {"a"}},
        {"an item already held is not added", R"({"k":["a","b"]})", "k", {"a"}, 2, {"a", "b"}},
        {"empty array", R"({"k":[]})", "k", {"x"}, 1, {"x"}},
        {"no member, items held", R"({"j":["a"]})", "k", {"x"}, 0, {"x"}},
        {"member not an array", R"({"k":"a"})", "k", {"x"}, 0, {"x"}},
        {"member null", R"({"k":null})", "k", {"x"}, 0, {"x"}},
        {"document not an object", R"(["a"])", "k", {"x"}, 0, {"x"}},
    };
    for (const ArrayCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case parses its own document and releases it at the end.
        json_object *doc = json_tokener_parse(c.doc);
        ASSERT_TRUE(doc);
        testkit::CheckedList list;
        for (const std::string &item : c.before)
            ASSERT_GE(list.Append(item.c_str()), 0);
        EXPECT_EQ(QELTServiceCfgListGetFromArray(doc, c.key, list.addr()), c.result);
        list.Check("after the append");
        EXPECT_EQ(list.Items(), c.after);
        json_object_put(doc);
    }
}

// Each pass leaves out one argument; every such call is refused and leaves the list empty.
TEST(ServiceCfgListGetFromArray, MissingArguments)
{
    json_object *doc = json_tokener_parse(R"({"k":["a"]})");
    ASSERT_TRUE(doc);
    testkit::CheckedList list;
    STR_LIST *pNone = nullptr;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        QLIBCErrorSet(0, nullptr, 0);
        // Passes 0 to 3 leave out, in turn, the document, the key, the list handle, and the list
        // itself.
        const int r = i == 0   ? QELTServiceCfgListGetFromArray(nullptr, "k", list.addr())
                      : i == 1 ? QELTServiceCfgListGetFromArray(doc, nullptr, list.addr())
                      : i == 2 ? QELTServiceCfgListGetFromArray(doc, "k", nullptr)
                               : QELTServiceCfgListGetFromArray(doc, "k", &pNone);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(list->nItem, 0);
    json_object_put(doc);
}

TEST(ServiceCfgListGetFromArray, FailedAppendFailsTheCall)
{
    // Answering a short list as complete would let a caller write it back as the whole list.
    const std::string answer = testkit::WithUngrowableList([](STR_LIST **ppList) {
        // The count before the call is kept, so only what this call appended is reported.
        const int before = (*ppList)->nItem;
        json_object *doc = json_tokener_parse(
            R"({"k":["first-entry-of-the-list","second-entry-of-the-list","third-entry"]})");
        QLIBCErrorSet(0, nullptr, 0);
        const int r = QELTServiceCfgListGetFromArray(doc, "k", ppList);
        std::string text = std::to_string(r) + " " + std::to_string(QLIBCErrorGetCode());
        // What was appended before the failure stays, in order.
        for (int i = before; i < (*ppList)->nItem; ++i)
            text += std::string(" ") + QLIBCListGet(*ppList, i);
        json_object_put(doc);
        return text;
    });
    if (answer.rfind("unbound:", 0) == 0)
        GTEST_SKIP() << answer;
    // The first entry was appended before the append failed, and it stays; the call still answers
    // -1 with QLIB_ERR_OUT_OF_MEMORY.
    EXPECT_EQ(answer, "-1 " + std::to_string(QLIB_ERR_OUT_OF_MEMORY) + " first-entry-of-the-list");
}

} // namespace
