/*
 * Checks UniValue as a value type: construction, setters, copying and moving, lookup, type errors,
 * and the two compact forms made by Frozen and KeptAsText. The early tests fix the behaviour of
 * plain values, above all with duplicate keys. The later ones use plain values as the reference: a
 * compact value must write and read like the one it was made from, also after both receive the
 * same change. Small builder functions supply the shared samples, each call returning a new value
 * that a test may alter freely.
 */
#include <univalue.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

using testing::ThrowsMessage;

namespace {
// Members a=1, b="x", a=true: a duplicate key whose two members differ in kind.
UniValue ObjectWithDuplicateKey()
{
    UniValue object{UniValue::VOBJ};
    // AppendKeyValue does not look for an existing key, which is how the second "a" below gets in;
    // SetKeyValue would replace the first one instead.
    object.AppendKeyValue("a", 1);
    object.AppendKeyValue("b", "x");
    object.AppendKeyValue("a", true);
    return object;
}

std::string TypeErrorText(const char* own, const char* expected)
{
    // Gives, for example, "JSON value of type number is not of expected type string". The kind
    // found comes first, the kind wanted second, and the tests compare the whole message.
    return std::string{"JSON value of type "} + own + " is not of expected type " + expected;
}
} // namespace

TEST(UniValue, DefaultIsEmptyNull)
{
    const UniValue value;
    EXPECT_TRUE(value.IsNull());
    EXPECT_EQ(value.Size(), 0U);
    EXPECT_TRUE(value.Empty());
    EXPECT_EQ(value.GetValStr(), "");
}

TEST(UniValue, ConvertingConstructionPicksKindAndText)
{
    std::string movable{"moved text"};
    const std::string constant{"copied"};
    // The text column is what GetValStr returns, the stored form and not JSON: true is stored as
    // "1" and false as an empty string. The integer rows use the ends of the 64-bit ranges, which
    // must come out digit for digit.
    const struct {
        UniValue value;
        UniValue::VType type;
        std::string text;
    } cases[]{
        {UniValue{std::move(movable)}, UniValue::VSTR, "moved text"},
        {UniValue{constant}, UniValue::VSTR, "copied"},
        {UniValue{"ab\0cd"}, UniValue::VSTR, "ab"}, // a literal stops at its first NUL
        {UniValue{true}, UniValue::VBOOL, "1"},
        {UniValue{false}, UniValue::VBOOL, ""},
        {UniValue{int8_t{-5}}, UniValue::VNUM, "-5"},
        {UniValue{uint16_t{65535}}, UniValue::VNUM, "65535"},
        {UniValue{std::numeric_limits<int64_t>::min()}, UniValue::VNUM, "-9223372036854775808"},
        {UniValue{std::numeric_limits<uint64_t>::max()}, UniValue::VNUM, "18446744073709551615"},
        {UniValue{0.5}, UniValue::VNUM, "0.5"},
        {UniValue{UniValue::VNUM, "007"}, UniValue::VNUM, "007"}, // kind and text are not checked
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.GetType(), c.type) << c.text;
        EXPECT_EQ(c.value.GetValStr(), c.text);
    }
    // Construction from a const string has to leave its source alone, unlike the moved string in
    // the first row.
    EXPECT_EQ(constant, "copied");
}

TEST(UniValue, BooleanIsTrueOnlyForTextOne)
{
    UniValue value;
    value.SetBool(false);
    EXPECT_FALSE(value.GetBool());
    EXPECT_TRUE(value.IsFalse());

    // Only the stored text "1" counts as true. The word "true" given directly as text is therefore
    // false, so the JSON spelling must not be passed to this constructor.
    const UniValue spelled{UniValue::VBOOL, "true"};
    EXPECT_FALSE(spelled.GetBool());
    EXPECT_TRUE(spelled.IsFalse());
    EXPECT_FALSE(spelled.IsTrue());
    EXPECT_TRUE(UniValue(UniValue::VBOOL, "1").IsTrue());
}

TEST(UniValue, SettersDiscardPreviousContent)
{
    // One value goes through the setters in turn, each time holding something of another kind, so
    // that members, elements or text left behind would be seen.
    UniValue value{ObjectWithDuplicateKey()};
    value.SetArray();
    EXPECT_TRUE(value.IsArray());
    EXPECT_EQ(value.Size(), 0U);
    value.PushBack("x");
    value.SetString("s");
    EXPECT_EQ(value.GetStr(), "s");
    // The element "x" pushed before SetString must not survive under the string.
    EXPECT_EQ(value.Size(), 0U);
    value.SetObject();
    EXPECT_TRUE(value.GetKeys().empty());
    value.SetBool(true);
    value.SetNull();
    EXPECT_TRUE(value.IsNull());
    EXPECT_EQ(value.GetValStr(), "");
}

TEST(UniValue, CopyIsDeep)
{
    UniValue original{UniValue::VOBJ};
    UniValue inner{UniValue::VARR};
    inner.PushBack(1);
    original.AppendKeyValue("list", inner);

    UniValue copy{original};
    // Replacing the member in the copy must leave the one-element list in the original.
    copy.SetKeyValue("list", UniValue{"replaced"});
    EXPECT_EQ(original["list"].Size(), 1U);

    UniValue assigned;
    assigned = original;
    // Clearing the source after the assignment shows that the assigned value does not depend on
    // it.
    original.SetNull();
    EXPECT_EQ(assigned["list"][0].GetValStr(), "1");
}

TEST(UniValue, MovedFromKeepsKindAndNothingElse)
{
    // After a move the source still reports its kind, but its members, keys and text are gone.
    // Code may ask such a value for its kind, not for its former content.
    UniValue object{ObjectWithDuplicateKey()};
    UniValue taken{std::move(object)};
    EXPECT_EQ(taken.Size(), 3U);
    EXPECT_TRUE(object.IsObject()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(object.Size(), 0U);
    EXPECT_TRUE(object.GetKeys().empty());

    UniValue boolean{true};
    UniValue assigned;
    assigned = std::move(boolean);
    EXPECT_TRUE(assigned.IsTrue());
    // The moved-from value is still a bool, but its text "1" has left, and a bool with empty text
    // reads as false.
    EXPECT_TRUE(boolean.IsFalse()); // NOLINT(bugprone-use-after-move)

    // These 30 digits fit no 64-bit integer; the number travels as text and arrives whole.
    UniValue number{UniValue::VNUM, "123456789012345678901234567890"};
    assigned = std::move(number);
    EXPECT_TRUE(number.IsNum()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(number.GetValStr(), "");
}

TEST(UniValue, DuplicateKeysLookupTakesFirstSetKeyValueReplacesFirst)
{
    UniValue object{ObjectWithDuplicateKey()};
    EXPECT_EQ(object.Size(), 3U);
    EXPECT_EQ(object["a"].GetInt<int>(), 1);
    EXPECT_EQ(object.FindValue("a").GetInt<int>(), 1);
    // Starts at 99 so that the 0 expected below has to come from FindKey.
    size_t position{99};
    ASSERT_TRUE(object.FindKey("a", position));
    EXPECT_EQ(position, 0U);
    EXPECT_FALSE(object.FindKey("A", position)); // no case folding

    // Only the member at index 0 changes. The later "a" keeps its value and place, so the object
    // still has three members and a duplicate key.
    object.SetKeyValue("a", "new");
    EXPECT_EQ(object.Size(), 3U);
    EXPECT_EQ(object.GetKeys(), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(object[size_t{0}].GetStr(), "new");
    EXPECT_TRUE(object[size_t{2}].IsTrue());

    // A key that is not there yet is added at the end.
    object.SetKeyValue("c", 3);
    EXPECT_EQ(object.GetKeys().back(), "c");
    EXPECT_EQ(object["c"].GetInt<int>(), 3);
}

TEST(UniValue, CopyToMapKeepsLastDuplicateAndIgnoresNonObjects)
{
    std::map<std::string, UniValue> map;
    // Three members become two entries, since the later "a" overwrites the earlier one. This is
    // the opposite of lookup by key, which returns the first.
    ObjectWithDuplicateKey().CopyToMap(map);
    ASSERT_EQ(map.size(), 2U);
    EXPECT_TRUE(map.at("a").IsTrue());
    EXPECT_EQ(map.at("b").GetStr(), "x");

    UniValue array{UniValue::VARR};
    array.PushBack(1);
    // An array leaves the map as it was, old entries included.
    array.CopyToMap(map);
    EXPECT_EQ(map.size(), 2U);

    // An object replaces the map's content, so an empty object empties it.
    UniValue{UniValue::VOBJ}.CopyToMap(map);
    EXPECT_TRUE(map.empty());
}

TEST(UniValue, CheckObjectJudgesFirstMemberOfEachKey)
{
    const UniValue object{ObjectWithDuplicateKey()};
    // With no keys required, being an object is enough; the empty array at the end of this test
    // still fails.
    EXPECT_TRUE(object.CheckObject({}));
    EXPECT_TRUE(object.CheckObject({{"a", UniValue::VNUM}, {"b", UniValue::VSTR}}));
    EXPECT_FALSE(object.CheckObject({{"a", UniValue::VBOOL}})); // only the later member is a bool
    // An absent key fails even where null is the kind asked for, although looking it up would
    // return a null value.
    EXPECT_FALSE(object.CheckObject({{"a", UniValue::VNUM}, {"missing", UniValue::VNULL}}));
    EXPECT_FALSE(UniValue{UniValue::VARR}.CheckObject({}));
}

TEST(UniValue, AppendKeyValuesAddsExistingKeysAgain)
{
    UniValue object{UniValue::VOBJ};
    object.AppendKeyValue("a", 1);
    UniValue other{UniValue::VOBJ};
    other.AppendKeyValue("a", 2);
    other.AppendKeyValue("b", 3);
    // Members are added without comparing keys, so the result has "a" twice, and lookup still
    // finds the older value 1.
    object.AppendKeyValues(other);
    EXPECT_EQ(object.GetKeys(), (std::vector<std::string>{"a", "a", "b"}));
    EXPECT_EQ(object["a"].GetInt<int>(), 1);
    EXPECT_EQ(object[size_t{1}].GetInt<int>(), 2);
}

TEST(UniValue, FailedLookupsReturnTheSharedNull)
{
    UniValue array{UniValue::VARR};
    array.PushBackAll({UniValue{1}, UniValue{2}, UniValue{3}});
    const UniValue text{"abc"};
    // Lookups that find nothing return a reference to one common null value, so the addresses can
    // be compared. Asking an array for a key, a string for an index, or any value for an index
    // past its end all lead there instead of throwing.
    const UniValue& shared{array["a"]};
    EXPECT_TRUE(shared.IsNull());
    EXPECT_EQ(&array[size_t{3}], &shared);
    EXPECT_EQ(&array.FindValue("a"), &shared);
    EXPECT_EQ(&text[size_t{0}], &shared);
    // The temporary object is gone after this statement, but the reference does not point into it.
    EXPECT_EQ(&ObjectWithDuplicateKey()["missing"], &shared);
    EXPECT_EQ(array[size_t{2}].GetValStr(), "3");
}

TEST(UniValue, PushBackAllAppendsCopiesInOrder)
{
    UniValue array{UniValue::VARR};
    array.PushBack("first");
    const std::vector<UniValue> more{UniValue{"second"}, UniValue{"third"}};
    array.PushBackAll(more);
    // An empty list is allowed and adds nothing, so the size stays at 3.
    array.PushBackAll({});
    ASSERT_EQ(array.Size(), 3U);
    EXPECT_EQ(array[size_t{2}].GetStr(), "third");
    EXPECT_EQ(more[0].GetStr(), "second");
}

TEST(UniValueTypeError, NamesOwnAndExpectedKindAndChangesNothing)
{
    UniValue object{ObjectWithDuplicateKey()};
    // Taken before the refused calls and compared after them, to show that a call that throws has
    // not changed its object.
    const std::string before{object.Write()};
    UniValue array{UniValue::VARR};
    const UniValue number{UniValue::VNUM, "1"};
    // The message names the value whose kind is wrong. For AppendKeyValues that may be the
    // argument: an object given an array reports "array" as the kind found, not "object".
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[]{
        {[&] { number.GetStr(); }, TypeErrorText("number", "string")},
        {[&] { object.PushBack(1); }, TypeErrorText("object", "array")},
        {[&] { object.PushBackAll({}); }, TypeErrorText("object", "array")},
        {[&] { array.AppendKeyValue("k", 1); }, TypeErrorText("array", "object")},
        {[&] { array.SetKeyValue("k", 1); }, TypeErrorText("array", "object")},
        {[&] { array.AppendKeyValues(UniValue{UniValue::VOBJ}); }, TypeErrorText("array", "object")},
        {[&] { object.AppendKeyValues(UniValue{UniValue::VARR}); }, TypeErrorText("array", "object")},
        {[&] { array.GetKeys(); }, TypeErrorText("array", "object")},
        {[&] { UniValue{}.GetBool(); }, TypeErrorText("null", "bool")},
        {[&] { array.GetObj(); }, TypeErrorText("array", "object")},
        {[&] { object.GetArray(); }, TypeErrorText("object", "array")},
        {[&] { UniValue{"5"}.GetInt<int>(); }, TypeErrorText("string", "number")},
        {[&] { UniValue{true}.GetReal(); }, TypeErrorText("bool", "number")},
    };
    for (const auto& c : cases) {
        // The matcher runs the call itself and compares the complete message, so a change in
        // wording has to be made in TypeErrorText too.
        EXPECT_THAT(c.call, ThrowsMessage<UniValue::type_error>(c.message));
    }
    EXPECT_EQ(object.Write(), before);
    EXPECT_EQ(array.Size(), 0U);
}

TEST(UniValueTypeError, GetValuesThrowsPlainRuntimeError)
{
    // The handler for type_error stands first, so that such an exception is reported as a failure
    // and cannot pass as the plain std::runtime_error expected here.
    try {
        UniValue{"text"}.GetValues();
        ADD_FAILURE() << "no exception";
    } catch (const UniValue::type_error&) {
        ADD_FAILURE() << "must not be a type_error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JSON value is not an object or array as expected");
    }
    EXPECT_TRUE(UniValue{UniValue::VOBJ}.GetValues().empty());
    EXPECT_EQ(ObjectWithDuplicateKey().GetValues().at(1).GetStr(), "x");
}

TEST(UniValueTypeError, KindOutsideTheSixHasAName)
{
    // A kind outside the enumeration still needs a printable name, because it can end up in an
    // error message, as the GetStr call below shows.
    const auto stray{static_cast<UniValue::VType>(9)};
    EXPECT_STREQ(UniValueTypeName(stray), "unknown");
    EXPECT_STREQ(UniValueTypeName(UniValue::VBOOL), "bool");
    EXPECT_THAT([&] { UniValue(stray).GetStr(); },
                ThrowsMessage<UniValue::type_error>(TypeErrorText("unknown", "string")));
}

namespace {
// Nested containers, a duplicate key, escapes and number text kept as written.
UniValue MixedObject()
{
    UniValue object{ObjectWithDuplicateKey()};
    UniValue list{UniValue::VARR};
    // The number is beyond the range of a double, so converting it on the way would lose it; it
    // has to stay text.
    list.PushBack(UniValue{UniValue::VNUM, "1e400"});
    list.PushBack("quote \" and \\ and \x01");
    list.PushBack(UniValue{UniValue::VOBJ});
    list.PushBack(UniValue{});
    object.AppendKeyValue("list", std::move(list));
    return object;
}
} // namespace

TEST(UniValueFrozen, ReadsAndWritesAsTheValueItWasMadeFrom)
{
    const UniValue original{MixedObject()};
    // Frozen returns a separate value, and the plain original stays at hand as the reference for
    // each check below.
    const UniValue frozen{UniValue::Frozen(original)};
    // Covers compact output (width 0) and two indentations, each at several starting levels, since
    // a stored compact text alone could not answer the indented calls.
    for (const unsigned int width : {0U, 1U, 4U}) {
        for (const unsigned int level : {0U, 1U, 3U}) EXPECT_EQ(frozen.Write(width, level), original.Write(width, level)) << width << " " << level;
    }
    EXPECT_EQ(frozen.Size(), original.Size());
    EXPECT_EQ(frozen.GetKeys(), original.GetKeys());
    EXPECT_EQ(frozen["a"].GetValStr(), "1");
    // Index 2 is the later "a", which is true and stored as "1". The first "a" is the number 1
    // with the same stored text, so these two lines agree although the kinds differ.
    EXPECT_EQ(frozen[2].GetValStr(), "1");
    EXPECT_EQ(frozen["list"][1].GetStr(), original["list"][1].GetStr());
    // The object has four members, and an index past them gives null as in a plain value.
    EXPECT_TRUE(frozen[9].IsNull());
    EXPECT_TRUE(frozen.CheckObject({{"b", UniValue::VSTR}, {"list", UniValue::VARR}}));
    std::map<std::string, UniValue> members;
    frozen.CopyToMap(members);
    EXPECT_TRUE(members.at("a").IsTrue());

    // Spliced into a container that is written with indentation, and into a compact one.
    UniValue outer{UniValue::VARR};
    outer.PushBack(original);
    UniValue outer_frozen{UniValue::VARR};
    outer_frozen.PushBack(frozen);
    EXPECT_EQ(outer_frozen.Write(2), outer.Write(2));
    EXPECT_EQ(outer_frozen.Write(), outer.Write());
    EXPECT_EQ(UniValue::Frozen(UniValue{UniValue::VARR}).Write(), "[]");

    // Only arrays and objects can be frozen; a string or a null is refused with a type_error.
    EXPECT_THROW(UniValue::Frozen(UniValue{"text"}), UniValue::type_error);
    EXPECT_THROW(UniValue::Frozen(UniValue{}), UniValue::type_error);
}

TEST(UniValueFrozen, AChangedCopyGetsMembersOfItsOwn)
{
    const UniValue frozen{UniValue::Frozen(MixedObject())};
    const std::string text{frozen.Write()};
    // Each entry changes an object in place. The third one passes a frozen value as the argument,
    // so reading members out of a frozen source is covered as well.
    const std::vector<std::function<void(UniValue&)>> changes{
        [](UniValue& v) { v.AppendKeyValue("c", 3); },
        [](UniValue& v) { v.SetKeyValue("b", "y"); },
        [](UniValue& v) {
            UniValue more{UniValue::VOBJ};
            more.AppendKeyValue("c", 3);
            v.AppendKeyValues(UniValue::Frozen(std::move(more)));
        },
    };
    for (const auto& change : changes) {
        // The copy is changed, never the frozen value, whose text must stay the same through all
        // rounds.
        UniValue copy{frozen};
        change(copy);
        EXPECT_EQ(frozen.Write(), text);
        // The same change on a newly built plain object gives the expected text.
        UniValue rebuilt{MixedObject()};
        change(rebuilt);
        EXPECT_EQ(copy.Write(), rebuilt.Write()) << "a changed copy writes its members, not the frozen text";
    }

    UniValue array{UniValue::Frozen(MixedObject()["list"])};
    // Copied before the changes below, so it must still have the four elements the list began
    // with.
    const UniValue shared{array};
    // Reserve adds nothing by itself, but the pushes after it must find the four old elements in
    // place, giving 4 + 1 + 1 = 6.
    array.Reserve(10);
    array.PushBack(5);
    array.PushBackAll({UniValue{6}});
    EXPECT_EQ(array.Size(), 6U);
    EXPECT_EQ(array.Write(), R"([1e400,"quote \" and \\ and \u0001",{},null,5,6])");
    EXPECT_EQ(shared.Size(), 4U);

    UniValue taken{frozen};
    const UniValue moved{std::move(taken)};
    EXPECT_EQ(moved.Write(), text);
    EXPECT_TRUE(taken.Empty()); // NOLINT(bugprone-use-after-move)
    // The moved-from value is still an object, now empty, and must write "{}" and not the frozen
    // text it held before.
    EXPECT_EQ(taken.Write(), "{}");
    taken = frozen;
    // A setter must drop the frozen text together with the members.
    taken.SetArray();
    EXPECT_EQ(taken.Write(), "[]");
}

namespace {
// MixedObject with non-ASCII text the reader keeps byte for byte, in a key and in a string.
UniValue MixedObjectWithUnicode()
{
    UniValue object{MixedObject()};
    object.AppendKeyValue("na\xc3\xafve", "\xe2\x82\xac 5 \xf0\x9f\x98\x80");
    UniValue nested{UniValue::VARR};
    // Puts a value kept as text inside ordinary containers, so that tests using this sample also
    // write and keep an outer value through an inner kept one.
    nested.PushBack(UniValue::KeptAsText(MixedObject()));
    object.AppendKeyValue("kept", std::move(nested));
    return object;
}
} // namespace

namespace {
// About 500 arrays deep in values kept as text of 250 levels each: each fits the kept-text limit on
// its own, but neither the pair nor anything around it may be kept as one text.
UniValue DeepThroughKeptValues()
{
    // Puts the given number of arrays around a value, one per turn. Moving the value in and back
    // out avoids copying the whole nest at each level.
    const auto wrap{[](UniValue inner, int levels) {
        for (int i = 0; i < levels; ++i) {
            UniValue outer{UniValue::VARR};
            outer.PushBack(std::move(inner));
            inner = std::move(outer);
        }
        return inner;
    }};
    // The depths add up: 1 + 249 = 250 levels, 250 more around them make 500, and the last 20 make
    // 520. That is above the 512 levels the reader accepts, though no single step adds more than
    // 250.
    const UniValue inner{UniValue::KeptAsText(wrap(UniValue{UniValue::VARR}, 249))};
    const UniValue pair{UniValue::KeptAsText(wrap(inner, 250))};
    return wrap(pair, 20);
}
} // namespace

TEST(UniValueKeptAsText, WritesAndReadsAsTheValueItWasMadeFrom)
{
    const UniValue original{MixedObjectWithUnicode()};
    const UniValue kept{UniValue::KeptAsText(original)};
    for (const unsigned int width : {0U, 1U, 4U}) {
        for (const unsigned int level : {0U, 1U, 3U}) {
            EXPECT_EQ(kept.Write(width, level), original.Write(width, level)) << width << " " << level;
            // The size must agree for each width and level too, not only for compact text.
            EXPECT_EQ(kept.WrittenSize(width, level), original.WrittenSize(width, level));
        }
    }
    EXPECT_EQ(kept.GetType(), UniValue::VOBJ);
    EXPECT_EQ(kept.Size(), original.Size());
    EXPECT_EQ(kept.GetKeys(), original.GetKeys());
    EXPECT_EQ(kept["a"].GetValStr(), "1");
    EXPECT_EQ(kept["list"][0].GetValStr(), "1e400");
    EXPECT_EQ(kept["list"][1].GetStr(), original["list"][1].GetStr());
    EXPECT_EQ(kept["na\xc3\xafve"].GetStr(), original["na\xc3\xafve"].GetStr());
    EXPECT_TRUE(kept.CheckObject({{"b", UniValue::VSTR}, {"kept", UniValue::VARR}}));

    // A changed copy reads its members back and leaves the kept value as it was.
    UniValue copy{kept};
    copy.AppendKeyValue("c", 3);
    UniValue rebuilt{original};
    rebuilt.AppendKeyValue("c", 3);
    EXPECT_EQ(copy.Write(), rebuilt.Write());
    EXPECT_EQ(kept.Write(), original.Write());
    // A kept value can be frozen, and the result must still write with indentation like the plain
    // one.
    EXPECT_EQ(UniValue::Frozen(kept).Write(2), original.Write(2));
    EXPECT_EQ(UniValue::KeptAsText(UniValue{UniValue::VARR}).Write(), "[]");
    EXPECT_THROW(UniValue::KeptAsText(UniValue{"text"}), UniValue::type_error);
}

TEST(UniValueKeptAsText, ChangedOrFrozenBeforeAnyReadKeepsItsMembers)
{
    // Every change and the freeze are made on a kept value that nothing has read yet.
    UniValue rows{UniValue::VARR};
    rows.PushBack(MixedObjectWithUnicode());
    rows.PushBack(MixedObject());
    // Each row gives a plain value and a way to keep it. The array appears twice because
    // KeptAsTextArray takes the elements instead of the finished array.
    const struct {
        const char* name;
        UniValue original;
        std::function<UniValue(const UniValue&)> keep;
    } kinds[]{
        {"an object", MixedObjectWithUnicode(), [](const UniValue& v) { return UniValue::KeptAsText(v); }},
        {"an array", rows, [](const UniValue& v) { return UniValue::KeptAsText(v); }},
        {"an array kept in chunks", rows, [](const UniValue& v) { return UniValue::KeptAsTextArray(v.GetValues()); }},
    };
    UniValue more{UniValue::VOBJ};
    more.AppendKeyValue("c", 3);
    // VNULL in the kind column marks a change that suits both arrays and objects; the other
    // entries run only on values of their own kind.
    const struct {
        const char* name;
        UniValue::VType kind;
        std::function<void(UniValue&)> change;
    } changes[]{
        {"AppendKeyValue", UniValue::VOBJ, [](UniValue& v) { v.AppendKeyValue("c", 3); }},
        {"SetKeyValue of a present key", UniValue::VOBJ, [](UniValue& v) { v.SetKeyValue("b", "y"); }},
        {"SetKeyValue of a new key", UniValue::VOBJ, [](UniValue& v) { v.SetKeyValue("new", 1); }},
        {"AppendKeyValues into it", UniValue::VOBJ, [&more](UniValue& v) { v.AppendKeyValues(UniValue::KeptAsText(more)); }},
        {"AppendKeyValues of it", UniValue::VOBJ, [](UniValue& v) {
             // Here the value under test is the argument: it is moved into a target that already
             // has a member, and the target then takes its place. The members must follow "first"
             // in their old order.
             UniValue target{UniValue::VOBJ};
             target.AppendKeyValue("first", 0);
             target.AppendKeyValues(std::move(v));
             v = std::move(target);
         }},
        {"PushBack", UniValue::VARR, [](UniValue& v) { v.PushBack(5); }},
        {"PushBackAll", UniValue::VARR, [](UniValue& v) { v.PushBackAll({UniValue{6}, UniValue{"seven"}}); }},
        {"Reserve", UniValue::VNULL, [](UniValue& v) { v.Reserve(10); }},
        {"Frozen", UniValue::VNULL, [](UniValue& v) { v = UniValue::Frozen(std::move(v)); }},
        {"Frozen, then changed", UniValue::VNULL, [](UniValue& v) {
             v = UniValue::Frozen(std::move(v));
             if (v.IsArray()) {
                 v.PushBack(5);
             } else {
                 v.AppendKeyValue("c", 3);
             }
         }},
        {"kept again", UniValue::VNULL, [](UniValue& v) { v = UniValue::KeptAsText(std::move(v)); }},
    };
    for (const auto& kind : kinds) {
        const std::string text{kind.original.Write()};
        for (const auto& change : changes) {
            // Skips pairs such as PushBack on an object, which would throw a type_error.
            if (change.kind != UniValue::VNULL && change.kind != kind.original.GetType()) continue;
            const std::string name{std::string{kind.name} + ", " + change.name};
            UniValue kept{kind.keep(kind.original)};
            // Copied before the change and without reading a member, so the change below still
            // meets a kept value that is unread. The copy is looked at only after the change.
            const UniValue shared{kept};
            change.change(kept);
            // The plain value goes through the same change and provides the expected results.
            UniValue expected{kind.original};
            change.change(expected);
            EXPECT_EQ(kept.Write(), expected.Write()) << name;
            EXPECT_EQ(kept.Write(2), expected.Write(2)) << name;
            EXPECT_EQ(kept.Size(), expected.Size()) << name;
            if (expected.IsObject()) {
                EXPECT_EQ(kept.GetKeys(), expected.GetKeys()) << name;
            }
            // Reads one member on its own, since matching text does not prove that lookup by index
            // works after the change.
            EXPECT_EQ(kept[1].Write(), expected[1].Write()) << name;
            // A copy taken before the change is left as it was.
            EXPECT_EQ(shared.Write(), text) << name;
            EXPECT_EQ(shared.Write(2), kind.original.Write(2)) << name;
        }
    }
}

TEST(UniValueKeptAsText, AValueItsTextWouldNotGiveBackKeepsItsMembers)
{
    // Starts as one array and gains 600 around it, 601 levels in all, more than the 512 the reader
    // accepts.
    UniValue deep{UniValue::VARR};
    for (int i = 0; i < 600; ++i) {
        UniValue outer{UniValue::VARR};
        outer.PushBack(std::move(deep));
        deep = std::move(outer);
    }
    // Each member would be refused or altered if its text were read back. C0 AF, for example,
    // carries (0 << 6) | 0x2F and would return as the single byte "/". Keeping such a value must
    // therefore preserve the original bytes, number text or kind.
    const std::vector<std::pair<const char*, UniValue>> cases{
        {"broken UTF-8", UniValue{std::string{"\xff"}}},
        {"an overlong form, read back as '/'", UniValue{std::string{"\xc0\xaf"}}},
        {"an encoded surrogate", UniValue{std::string{"\xed\xa0\x80"}}},
        {"number text with a leading zero", UniValue{UniValue::VNUM, "01"}},
        {"number text that is no number", UniValue{UniValue::VNUM, "nan"}},
        {"a kind outside the six", UniValue{static_cast<UniValue::VType>(9)}},
        {"deeper than the reader goes", deep},
        {"deeper than the reader goes through values kept as text", DeepThroughKeptValues()},
        {"a code point above U+10FFFF", UniValue{std::string{"\xf4\x90\x80\x80"}}},
    };
    for (const auto& [name, member] : cases) {
        UniValue object{UniValue::VOBJ};
        // An ordinary neighbour, so the odd member sits in an object that is otherwise readable.
        object.AppendKeyValue("ok", "plain");
        object.AppendKeyValue("odd", member);
        const UniValue kept{UniValue::KeptAsText(object)};
        EXPECT_EQ(kept.Write(), object.Write()) << name;
        // Stops the test if reaching the member throws, because the comparisons below make the
        // same lookup.
        ASSERT_NO_THROW(kept["odd"].Write()) << name;
        EXPECT_EQ(kept["odd"].Write(), member.Write()) << name;
        EXPECT_EQ(kept["odd"].GetType(), member.GetType()) << name;
        EXPECT_EQ(kept["odd"].GetValStr(), member.GetValStr()) << name;
    }
    UniValue odd_key{UniValue::VOBJ};
    // Keys need the same care as values: this one would come back as "/" if it were read from
    // text.
    odd_key.AppendKeyValue("\xc0\xaf", 1);
    EXPECT_EQ(UniValue::KeptAsText(odd_key).GetKeys(), odd_key.GetKeys());
}

TEST(UniValueKeptAsText, ThreadsReadingOneValueAtOnceSeeTheSameMembers)
{
    UniValue rows{UniValue::VARR};
    for (int i = 0; i < 200; ++i) rows.PushBack(MixedObjectWithUnicode());
    const std::string text{rows.Write()};
    for (int round = 0; round < 20; ++round) {
        // Made anew in each round, so that the threads meet a value nobody has read yet; with one
        // value for all rounds only the first would test that.
        const UniValue kept{UniValue::KeptAsText(rows)};
        std::vector<std::thread> readers;
        // One slot per thread, all created before the threads start. Each thread writes only its
        // own slot and the vector never grows, so no lock is needed.
        std::vector<std::string> seen(8);
        for (size_t t = 0; t < seen.size(); ++t) {
            readers.emplace_back([&kept, &seen, t] {
                // The copy is made inside the thread, so copying runs alongside the other threads'
                // reads as well.
                const UniValue copy{kept};
                // The highest row used is 7 * 20 = 140, within the 200 rows. Each row has "x"
                // under "b", so all threads must produce the same string.
                seen[t] = copy[t * 20]["b"].GetStr() + copy.Write();
            });
        }
        // All threads have to finish before their slots are read, and before kept and seen go out
        // of scope.
        for (std::thread& reader : readers) reader.join();
        for (const std::string& one : seen) EXPECT_EQ(one, "x" + text);
    }
}
