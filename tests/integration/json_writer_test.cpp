// The streaming JSON writer against the library's own dump: a writer fed
// the values of a document tree, member by member, must give exactly the
// characters the tree's dump gives (compact and indented), escapes, number
// forms and empty containers included.
#include "app/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

// Walks the tree depth first and makes one writer call per value, calling itself for members and
// elements. A key goes out just before its value, and each Begin is matched by an End after the
// last child, so an empty container is Begin followed directly by End. The ordered_json type keeps
// members in insertion order, the order dump uses too.
void Feed(app::JsonWriter& w, const Json& j) {
    switch (j.type()) {
        case Json::value_t::object:
            w.BeginObject();
            for (const auto& [k, v] : j.items()) {
                w.Key(k);
                Feed(w, v);
            }
            w.EndObject();
            break;
        case Json::value_t::array:
            w.BeginArray();
            for (const Json& v : j) Feed(w, v);
            w.EndArray();
            break;
        case Json::value_t::string:
            w.String(j.get_ref<const std::string&>());
            break;
        case Json::value_t::number_integer:
            w.Int(j.get<std::int64_t>());
            break;
        // Kept apart from the signed case because the largest uint64 in the test documents does
        // not fit an int64.
        case Json::value_t::number_unsigned:
            w.UInt(j.get<std::uint64_t>());
            break;
        // NaN and the infinities arrive here as well; the library dumps them as null, so Double
        // has to write null for them.
        case Json::value_t::number_float:
            w.Double(j.get<double>());
            break;
        case Json::value_t::boolean:
            w.Bool(j.get<bool>());
            break;
        default:
            w.Null();
    }
}

// The text is returned while the writer still exists, so everything must be in out once the
// outermost value is fed.
std::string Written(const Json& j, int indent, bool replace) {
    std::string out;
    app::JsonWriter w(out, indent, replace);
    Feed(w, j);
    return out;
}

TEST(JsonWriter, WritesWhatTheLibraryDumps) {
    const double inf = std::numeric_limits<double>::infinity();
    // The string with a NUL inside is given its length, 3 + 1 + 4 = 8, since a plain literal would
    // end at the NUL.
    const Json docs[] = {
        Json::object(),
        Json::array(),
        Json(nullptr),
        Json("top-level string"),
        Json(-0.0),
        Json{{"empty object", Json::object()},
             {"empty array", Json::array()},
             {"nested", {{"a", Json::array({Json::array(), Json::object(), 1})}, {"b", nullptr}}}},
        Json::array({0.0, -0.0, 1e-5, 100.0, 0.1, 1.0 / 3.0, 1e300, -2.5e-300, 123456789.0,
                     std::nan(""), inf, -inf, 0.001, std::round(12.3456 * 1000) / 1000}),
        Json::array({std::numeric_limits<std::int64_t>::min(), -1, 0, 42,
                     std::numeric_limits<std::uint64_t>::max(), std::uint64_t{7}, true, false}),
        Json::array({"plain", "quote \" and backslash \\", "tab\tnew line\ncarriage\r",
                     std::string("nul\0byte", 8), "\x01\x1f\x7f", "caf\xc3\xa9 \xe2\x82\xac",
                     "slash / and <tag>", ""}),
        Json{{"key with \"quotes\"", 1}, {"caf\xc3\xa9", {{"deep", Json::array({"x"})}}}},
    };
    for (const Json& doc : docs) {
        // An indent of -1 is the library's compact form.
        for (int indent : {-1, 2, 4}) {
            SCOPED_TRACE(doc.dump() + " indent " + std::to_string(indent));
            EXPECT_EQ(Written(doc, indent, false), doc.dump(indent));
            // Every string in docs is valid UTF-8, so the replace mode must change nothing.
            EXPECT_EQ(Written(doc, indent, true),
                      doc.dump(indent, ' ', false, Json::error_handler_t::replace));
        }
    }
}

// Bytes that are not UTF-8: replaced as the library replaces them, or
// refused as it refuses them.
TEST(JsonWriter, BytesThatAreNotUtf8AreReplacedOrRefusedAsTheLibraryDoes) {
    // A byte 0xff never occurs in UTF-8; the second string ends two bytes into a three-byte
    // character, 4 + 2 = 6 bytes.
    const Json doc = Json::array({"bad \xff byte", std::string("cut \xe2\x82", 6)});
    EXPECT_EQ(Written(doc, 2, true), doc.dump(2, ' ', false, Json::error_handler_t::replace));
    EXPECT_THROW(Written(doc, -1, false), nlohmann::json::type_error);
}

}  // namespace
