// The host's JSON text writer: the library's bytes for every value it
// writes, and the library left to write what it does not.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "appliance/host/host_server.h"
#include "appliance/host/json_text.h"

namespace {

// Checks AppendCompactJson and ToJsonText against JsonCpp's own writer, whose text with empty
// indentation is the expected one throughout. AppendCompactJson adds to the caller's string and
// returns true, or returns false and leaves the string as it was; ToJsonText gives the library's
// bytes in both cases.
std::string LibraryText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

Json::Value Parsed(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

TEST(JsonTextTest, WritesTheLibrarysBytes) {
  Json::Value sparse(Json::arrayValue);
  // Only index 3 is set, which makes the size 4; the entries never stored have to be written as
  // null: [null,null,null,7].
  sparse[3] = 7;
  Json::Value with_nul(std::string("a\0b", 3));
  Json::Value deep;
  deep["z"]["y"][0]["x"] = Json::Value(Json::arrayValue);
  deep["a"] = Json::Value(Json::objectValue);
  // The smallest 64-bit number is written as a subtraction because 9223372036854775808 does not
  // fit the signed type before the minus is applied.
  deep["m"] = Json::Int64(-9223372036854775807LL - 1);
  deep["u"] = Json::UInt64(18446744073709551615ULL);
  const Json::Value cases[] = {
      Parsed("null"), Parsed("true"), Parsed("false"), Parsed("0"), Parsed("-17"),
      Parsed("[]"), Parsed("{}"), Parsed("[null,[],{},\"\"]"),
      Parsed(R"({"success":true,"data":{"account_list":[{"name":"alice","description":"A"}]}})"),
      Parsed(R"({"b":1,"a":2,"A":3,"":4,"key with \"quotes\"":5})"),
      Parsed(R"("quote \" backslash \\ slash / tab \t feed \n cr \r bs \b ff \f del )"
             "\x7f" R"(")"),
      Parsed(R"("\u0001\u001f\u0000")"), sparse, with_nul, deep,
  };
  for (const Json::Value& value : cases) {
    std::string text = "prefix";
    ASSERT_TRUE(orba_host::AppendCompactJson(value, &text)) << LibraryText(value);
    EXPECT_EQ(text, "prefix" + LibraryText(value));
    EXPECT_EQ(orba_host::ToJsonText(value), LibraryText(value));
  }
}

// Long arrays have their text's room made from their first entry; whatever
// the later entries are, the text is the library's.
TEST(JsonTextTest, LongArraysAreTheLibrarysBytesWhateverTheirEntries) {
  Json::Value accounts(Json::arrayValue);
  Json::Value growing(Json::arrayValue);
  Json::Value nested(Json::arrayValue);
  for (int i = 0; i < 10000; ++i) {
    Json::Value& entry = accounts.append(Json::Value(Json::objectValue));
    entry["name"] = "user" + std::to_string(i);
    entry["description"] = "Backup user number " + std::to_string(i);
    // The lengths run from 0 to 499 and start over, so the first entry is the two quotes alone,
    // and room guessed from it is far too small for the later ones.
    growing.append(std::string(static_cast<size_t>(i % 500), 'x'));
    if (i < 100) nested.append(accounts);
  }
  Json::Value far(Json::arrayValue);
  far[0] = 1;
  // Setting this index makes 1000001 entries; all but the two stored ones are written as null,
  // longer than the first entry's single digit.
  far[1000000] = 2;
  const Json::Value cases[] = {accounts, growing, nested, far};
  for (const Json::Value& value : cases) {
    std::string text;
    ASSERT_TRUE(orba_host::AppendCompactJson(value, &text));
    EXPECT_EQ(text, LibraryText(value)) << value.size() << " entries";
  }
}

TEST(JsonTextTest, LeavesFractionsAndNonAsciiTextsToTheLibrary) {
  Json::Value in_tree;
  in_tree["list"][0]["name"] = "ok";
  // The first entry can be written and this one cannot, so whatever was added for the first must
  // be gone again when false is returned.
  in_tree["list"][1]["name"] = "caf\xc3\xa9";
  const Json::Value cases[] = {Json::Value(0.5), in_tree, Parsed(R"({"x":[1,2.25]})"),
                               Json::Value("\xf0\x9f\x98\x80")};
  for (const Json::Value& value : cases) {
    std::string text = "prefix";
    EXPECT_FALSE(orba_host::AppendCompactJson(value, &text)) << LibraryText(value);
    EXPECT_EQ(text, "prefix");
    EXPECT_EQ(orba_host::ToJsonText(value), LibraryText(value));
  }
}

}  // namespace
