/*
 * Checks the integer parser. StrToInt accepts leading spaces, a sign, decimal digits, and hex
 * after '$' or '0x', within the signed 32-bit range. TryStrToInt returns no value for empty,
 * trailing, tabbed or out-of-range text, and StrToInt throws EConvertError quoting the text. Hex
 * is range-checked as signed, so '$80000000' is refused while '-0x80000000' is taken.
 */
#include "platform/exception.h"
#include "platform/str_to_int.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(StrToInt, AcceptsTheRuntimeForms) {
    struct Case { const char* text; std::int32_t value; };
    const Case cases[] = {
        {"0", 0}, {"70000", 70000}, {"  12", 12}, {"+5", 5}, {"-5", -5}, {"007", 7},
        {"$1F", 31}, {"$ff", 255}, {"0x10", 16}, {"0XaB", 171}, {"-$10", -16},
        {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {"$7FFFFFFF", INT32_MAX},
        {"-0x80000000", INT32_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
    }
}

TEST(StrToInt, RefusesWhatIsNotAnInteger) {
    const char* bad[] = {"", " ", "abc", "12 ", "1 2", "+", "-", "$", "0x", "1.5", "2147483648",
                         "-2147483649", "$80000000", "0xFFFFFFFF", "\t1", "12a", "--1", "99999999999999999999"};
    for (const char* text : bad) {
        EXPECT_FALSE(TryStrToInt(text).has_value()) << '"' << text << '"';
    }
}

TEST(StrToInt, ErrorNamesTheText) {
    try {
        StrToInt("abc");
        FAIL() << "no exception";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'abc' is not a valid integer value");
    }
}

} // namespace
} // namespace tv
