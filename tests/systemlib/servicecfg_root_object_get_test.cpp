// Laying one document over another: whole top-level members, values shared, never a reference
// too few or too many.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <string>

#include "qelt.h"

namespace {

std::string Plain(json_object *obj)
{
    return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
}

struct MergeCase {
    const char *name;
    const char *src;
    const char *dst;
    const char *merged; // dst afterwards
};

TEST(ServiceCfgRootObjectMerge, WholeMembersReplacedAndMovedLast)
{
    const MergeCase cases[] = {
        {"later layer wins", R"({"auto_start":"yes"})", R"({"auto_start":"no","x":1})",
         R"({"x":1,"auto_start":"yes"})"},
        {"objects are replaced, not merged inside", R"({"init_job_map":{"sysv":["s"]}})",
         R"({"init_job_map":{"upstart":["u"],"sysv":["t"]},"a":"b"})",
         R"({"a":"b","init_job_map":{"sysv":["s"]}})"},
        {"new members are added in src order", R"({"b":2,"a":1})", R"({"c":3})",
         R"({"c":3,"b":2,"a":1})"},
        {"a null value replaces too", R"({"auto_start":null})", R"({"auto_start":"yes","k":1})",
         R"({"k":1,"auto_start":null})"},
        {"empty src changes nothing", R"({})", R"({"a":1,"b":2})", R"({"a":1,"b":2})"},
        {"src not an object", R"([1,2])", R"({"a":1})", R"({"a":1})"},
        {"dst not an object", R"({"a":1})", R"(["x"])", R"(["x"])"},
    };
    for (const MergeCase &c : cases) {
        SCOPED_TRACE(c.name);
        json_object *src = json_tokener_parse(c.src);
        json_object *dst = json_tokener_parse(c.dst);
        ASSERT_TRUE(src && dst);
        QELTServiceCfgRootObjectMerge(src, dst);
        EXPECT_EQ(Plain(dst), c.merged);
        // Values are shared: releasing the source must leave the merged document whole (the
        // sanitizer build catches a reference too few).
        json_object_put(src);
        EXPECT_EQ(Plain(dst), c.merged);
        json_object_put(dst);
    }
}

TEST(ServiceCfgRootObjectMerge, IntoItselfOrNothingIsANoOp)
{
    json_object *doc = json_tokener_parse(R"({"a":{"k":"v"},"b":["x"]})");
    ASSERT_TRUE(doc);
    QELTServiceCfgRootObjectMerge(doc, doc);
    EXPECT_EQ(Plain(doc), R"({"a":{"k":"v"},"b":["x"]})");
    QELTServiceCfgRootObjectMerge(nullptr, doc);
    QELTServiceCfgRootObjectMerge(doc, nullptr);
    EXPECT_EQ(Plain(doc), R"({"a":{"k":"v"},"b":["x"]})");
    json_object_put(doc);
}

TEST(ServiceCfgRootObjectMerge, SourceHeldOnlyByTheTarget)
{
    // The source is one of the target's members and names that member: the walk must not lose
    // the object it walks when the delete drops the target's reference.
    json_object *dst = json_tokener_parse(R"({"inner":{"inner":"v","z":1},"a":1})");
    ASSERT_TRUE(dst);
    json_object *src = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(dst, "inner", &src));
    QELTServiceCfgRootObjectMerge(src, dst);
    EXPECT_EQ(Plain(dst), R"({"a":1,"inner":"v","z":1})");
    json_object_put(dst);
}

} // namespace
