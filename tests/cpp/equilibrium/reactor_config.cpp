// Reactor configuration reader: messages, byte positions, record forms,
// number conversion and string decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "equilibrium/reactor_config.hpp"
#include "io/json_reader.hpp"

namespace {

using dd::parse_reactor_config;
using dd::ReactorConfig;

// These are the object forms of three required sections. kSolver leaves out sor_omega, so its
// default shows through.
const std::string kDims = R"("dimensions":{"R_min":1.0,"R_max":2.0,"Z_min":-1.0,"Z_max":1.0})";
const std::string kPhys = R"("physics":{"plasma_current_target":1e6,"vacuum_permeability":1.2566370614359173e-6})";
const std::string kSolver = R"("solver":{"max_iterations":10,"convergence_threshold":1e-6,"relaxation_factor":0.5})";

// One-line configuration; the grid_resolution value starts at byte 38.
std::string config_with(const std::string& grid = "[5,5]", const std::string& coils = "[]",
                        const std::string& phys = kPhys, const std::string& solver = kSolver,
                        const std::string& dims = kDims) {
  // The prefix `{"reactor_name":"T",` is 20 bytes long, so substr(20) below keeps only the later
  // fields and substr(1) drops just the opening brace.
  return R"({"reactor_name":"T","grid_resolution":)" + grid + "," + dims + "," + phys + R"(,"coils":)" + coils +
         "," + solver + "}";
}

// On failure this records the reader's message and returns a default config, so later field checks
// fail rather than crash.
ReactorConfig ok(const std::string& text) {
  auto r = parse_reactor_config(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? r.value() : ReactorConfig{};
}

// Only the leading bytes are compared, for messages whose trailing position depends on where the
// fragment sits.
#define EXPECT_PREFIX(text, prefix) EXPECT_EQ((text).substr(0, std::strlen(prefix)), prefix)

std::string err(const std::string& text) {
  auto r = parse_reactor_config(text);
  if (r.ok()) return "<ok>";
  // Every reader failure must be of the Json kind. Its text field is returned as is, and
  // unexpected success returns "<ok>" so a mismatch shows.
  EXPECT_EQ(r.error().kind, dd::FusionError::Kind::Json);
  return r.error().text;
}

TEST(ReactorConfigReader, CompleteObjectForm) {
  // The second coil has no name and an integer r, which fills a double.
  ReactorConfig c = ok(config_with("[65, 129]", R"([{"name":"PF1","r":3.9,"z":7.6,"current":-1.2e6},{"r":8,"z":0,"current":0}])"));
  EXPECT_EQ(c.reactor_name, "T");
  EXPECT_EQ(c.grid_resolution[0], 65u);
  EXPECT_EQ(c.grid_resolution[1], 129u);
  EXPECT_EQ(c.dimensions.Z_min, -1.0);
  EXPECT_EQ(c.physics.vacuum_permeability, 1.2566370614359173e-6);
  EXPECT_FALSE(c.physics.profiles.has_value());
  ASSERT_EQ(c.coils.size(), 2u);
  EXPECT_EQ(c.coils[0].name, "PF1");
  EXPECT_EQ(c.coils[0].current, -1.2e6);
  // A coil name that is left out reads as empty.
  EXPECT_EQ(c.coils[1].name, "");
  EXPECT_EQ(c.coils[1].r, 8.0);
  EXPECT_EQ(c.solver.max_iterations, 10u);
  // This is the sor_omega default used when the solver object does not give one.
  EXPECT_EQ(c.solver.sor_omega, 1.6);
}

TEST(ReactorConfigReader, PositionalArrayForms) {
  // Each section may be an array with its fields in order. A coil is [name, r, z, current],
  // physics is [current target, permeability], solver is [max_iterations, threshold, relaxation,
  // sor_omega], and dimensions is [R_min, R_max, Z_min, Z_max].
  ReactorConfig c = ok(config_with("[3,4]", R"([["CS1", 1.0, 0.0, 1.0e6]])",
                                   R"("physics":[1.0e7, 1.2566370614359173e-6])",
                                   R"("solver":[5, 0.001, 1, 1.9])", R"("dimensions":[1, 2, -3, 3])"));
  EXPECT_EQ(c.coils[0].name, "CS1");
  EXPECT_EQ(c.coils[0].current, 1.0e6);
  EXPECT_EQ(c.physics.plasma_current_target, 1.0e7);
  EXPECT_EQ(c.solver.relaxation_factor, 1.0);
  EXPECT_EQ(c.solver.sor_omega, 1.9);
  EXPECT_EQ(c.dimensions.Z_min, -3.0);

  // The whole record is a six-element array. The third element of the physics array is the
  // profiles record. Its p_prime array gives only ped_top, so the other pedestal fields, and the
  // absent ff_prime, keep their defaults.
  ReactorConfig whole = ok(R"(["X", [2, 3], [0, 1, 2, 3], [1, 2, {"mode": "h", "p_prime": [0.5]}], [], [1, 1, 1]])");
  EXPECT_EQ(whole.reactor_name, "X");
  ASSERT_TRUE(whole.physics.profiles.has_value());
  EXPECT_EQ(whole.physics.profiles->p_prime.ped_top, 0.5);
  EXPECT_EQ(whole.physics.profiles->p_prime.ped_width, 0.05);
  EXPECT_EQ(whole.physics.profiles->ff_prime.core_alpha, 0.3);
}

TEST(ReactorConfigReader, ProfilesNullAbsentOrDefaults) {
  auto with_profiles = [](const std::string& v) {
    return config_with("[5,5]", "[]",
                       R"("physics":{"plasma_current_target":1,"vacuum_permeability":1,"profiles":)" + v + "}");
  };
  // An explicit null reads the same as a profiles field that is absent.
  EXPECT_FALSE(ok(with_profiles("null")).physics.profiles.has_value());
  ReactorConfig c = ok(with_profiles(R"({"mode":"h"})"));
  ASSERT_TRUE(c.physics.profiles.has_value());
  EXPECT_EQ(c.physics.profiles->mode, "h");
  // mode is required, but both pedestal records fall back to their defaults.
  EXPECT_EQ(c.physics.profiles->p_prime.ped_top, 0.92);
  EXPECT_EQ(c.physics.profiles->ff_prime.ped_height, 1.0);
  EXPECT_PREFIX(err(with_profiles("{}")), "missing field `mode` at");
  EXPECT_PREFIX(err(with_profiles("nul")), "expected ident");
  EXPECT_PREFIX(err(with_profiles("[]")), "invalid length 0, expected struct ProfileConfig with 3 elements at");
}

// Messages and columns of grid_resolution variants; the value starts at byte 38.
struct Case {
  const char* grid;
  const char* message;
};

class GridResolutionErrors : public ::testing::TestWithParam<Case> {};

TEST_P(GridResolutionErrors, MessageAndColumn) {
  EXPECT_EQ(err(config_with(GetParam().grid)), GetParam().message);
}

// Columns are 1-based byte positions. For "[64]" the "]" is at byte 41, so the column is 42.
// Integral floats such as 64.0 and 6.4e1 are refused as u64. -0 and integers outside both 64-bit
// ranges parse as floats, while -9223372036854775808 stays an integer. A map mismatch reports
// column 38, before its brace, while null and strings report after their last byte.
INSTANTIATE_TEST_SUITE_P(
    Reader, GridResolutionErrors,
    ::testing::Values(
        Case{"[64]", "invalid length 1, expected an array of length 2 at line 1 column 42"},
        Case{"[]", "invalid length 0, expected an array of length 2 at line 1 column 40"},
        Case{"[64, 64, 3]", "trailing characters at line 1 column 48"},
        Case{"[64, 64,]", "trailing comma at line 1 column 47"},
        Case{"[64.0, 64]", "invalid type: floating point `64.0`, expected u64 at line 1 column 43"},
        Case{"[6.4e1, 64]", "invalid type: floating point `64.0`, expected u64 at line 1 column 44"},
        Case{"[-1, 64]", "invalid value: integer `-1`, expected u64 at line 1 column 41"},
        Case{"[-9223372036854775808, 1]",
             "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 59"},
        Case{"[-9223372036854775809, 1]",
             "invalid type: floating point `-9223372036854776000.0`, expected u64 at line 1 column 59"},
        Case{"[-0, 64]", "invalid type: floating point `-0.0`, expected u64 at line 1 column 41"},
        Case{"[18446744073709551616, 1]",
             "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 59"},
        Case{"\"ab\"", "invalid type: string \"ab\", expected an array of length 2 at line 1 column 42"},
        Case{"{}", "invalid type: map, expected an array of length 2 at line 1 column 38"},
        Case{"null", "invalid type: null, expected an array of length 2 at line 1 column 42"},
        Case{"[true, 1]", "invalid type: boolean `true`, expected u64 at line 1 column 43"},
        Case{"[01, 1]", "invalid number at line 1 column 41"},
        Case{"[1 2]", "expected `,` or `]` at line 1 column 42"},
        Case{"[-x, 1]", "invalid number at line 1 column 41"},
        Case{"[1., 1]", "invalid number at line 1 column 42"},
        Case{"[1e, 1]", "invalid number at line 1 column 42"},
        Case{"[tru, 1]", "expected ident at line 1 column 43"},
        Case{"[x, 1]", "expected value at line 1 column 40"}));

TEST(ReactorConfigReader, UnsignedRangeEnds) {
  ReactorConfig c = ok(config_with("[18446744073709551615, 0]"));
  // Both ends of the u64 range pass, and the reader sets no lower bound on grid sizes.
  EXPECT_EQ(c.grid_resolution[0], 18446744073709551615ull);
  EXPECT_EQ(c.grid_resolution[1], 0u);
}

TEST(ReactorConfigReader, DocumentLevelPositions) {
  EXPECT_EQ(err(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(err("   \n"), "EOF while parsing a value at line 2 column 0");
  // Of all the missing fields, reactor_name is the one reported.
  EXPECT_EQ(err("{}"), "missing field `reactor_name` at line 1 column 2");
  // A leading byte-order mark is not skipped.
  EXPECT_EQ(err("\xEF\xBB\xBF{}"), "expected value at line 1 column 1");
  EXPECT_EQ(err("{\n"), "EOF while parsing an object at line 2 column 0");
  EXPECT_EQ(err("5"), "invalid type: integer `5`, expected struct ReactorConfig at line 1 column 1");
  EXPECT_EQ(err("{\n  \"reactor_name\": 5\n}"), "invalid type: integer `5`, expected a string at line 2 column 19");
  // Only known fields count as duplicates; the repeated unknown key later in this file is
  // accepted.
  EXPECT_EQ(err("{\"reactor_name\":\"a\",\"reactor_name\" :\"a\"}"),
            "duplicate field `reactor_name` at line 1 column 35");
  EXPECT_EQ(err("{\"reactor_name\" \"a\"}"), "expected `:` at line 1 column 17");
  EXPECT_EQ(err("{5:1}"), "key must be a string at line 1 column 2");
  EXPECT_EQ(err("{\"reactor_name\":\"a\",}"), "trailing comma at line 1 column 21");
  EXPECT_EQ(err("{\"reactor_name\":\"a\" \"b\"}"), "expected `,` or `}` at line 1 column 21");
  // A document in array form must have all six elements.
  EXPECT_EQ(err("[\"a\"]"), "invalid length 1, expected struct ReactorConfig with 6 elements at line 1 column 5");
  // Columns count bytes, not characters: "é" is two bytes.
  EXPECT_EQ(err("{\"reactor_name\":\"\xC3\xA9\",5}"), "key must be a string at line 1 column 22");
  const std::string good = config_with();
  // " x" adds two bytes, so the x is at column size + 2. A second copy of the config is flagged at
  // its opening brace, column size + 1.
  EXPECT_EQ(err(good + " x"), "trailing characters at line 1 column " + std::to_string(good.size() + 2));
  EXPECT_EQ(err(good + good), "trailing characters at line 1 column " + std::to_string(good.size() + 1));
  // Trailing whitespace of any kind is accepted.
  ok(good + " \n\t\r");
}

TEST(ReactorConfigReader, CoilForms) {
  // Coils must be a sequence. Each coil is an object, or a four-element array whose first element
  // is the name string.
  EXPECT_PREFIX(err(config_with("[5,5]", "{}")), "invalid type: map, expected a sequence");
  EXPECT_PREFIX(err(config_with("[5,5]", "[[1.0, 0.0, 1.0e6]]")), "invalid type: floating point `1.0`, expected a string");
  EXPECT_PREFIX(err(config_with("[5,5]", "[[]]")), "invalid length 1, expected struct CoilConfig with 4 elements");
  EXPECT_PREFIX(err(config_with("[5,5]", "[[\"a\", 1, 2, 3, 4]]")), "trailing characters");
  EXPECT_PREFIX(err(config_with("[5,5]", "[5]")), "invalid type: integer `5`, expected struct CoilConfig at");
  // An object coil may leave out its name but not its current.
  EXPECT_PREFIX(err(config_with("[5,5]", R"([{"r":1,"z":2}])")), "missing field `current`");
}

TEST(ReactorConfigReader, FieldNamesAreCaseSensitive) {
  std::string dims = R"("dimensions":{"r_min":1.0,"R_max":2.0,"Z_min":-1.0,"Z_max":1.0})";
  // r_min is treated as an unknown key and skipped, so R_min is reported missing.
  EXPECT_PREFIX(err(config_with("[5,5]", "[]", kPhys, kSolver, dims)), "missing field `R_min` at");
}

TEST(ReactorConfigReader, UnknownKeysAreSkippedWhateverTheirDepth) {
  // 200000 levels of nesting inside an unknown value must be skipped without failing.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  std::string text = R"({"comment":)" + deep + R"(,"note":{"a":[1,-2.5e3,{"b":null,"c":"\u00e9\n"}],"t":true},)" +
                     config_with().substr(1);
  ok(text);
  // Still checked for syntax.
  EXPECT_EQ(err(R"({"note":[1,]})"), "expected value at line 1 column 12");
  // Unknown values are still fully syntax-checked; each column marks the byte that breaks the
  // grammar.
  EXPECT_EQ(err(R"({"note":{"a":1,}})"), "key must be a string at line 1 column 16");
  EXPECT_EQ(err(R"({"note":[1 2]})"), "expected `,` or `]` at line 1 column 12");
  EXPECT_EQ(err(R"({"note":01})"), "invalid number at line 1 column 10");
  EXPECT_EQ(err(R"({"note":"\x"})"), "invalid escape at line 1 column 11");
  EXPECT_EQ(err(R"({"note":[)"), "EOF while parsing a list at line 1 column 9");
  EXPECT_EQ(err(R"({"note":[1)"), "EOF while parsing a list at line 1 column 10");
  // A repeated unknown key is not a duplicate field.
  ok(R"({"x":1,"x":2,)" + config_with().substr(1));
}

TEST(ReactorConfigReader, NumbersAreCorrectlyRounded) {
  auto r_min = [](const std::string& v) {
    // R_min's value starts at byte 66, so its columns count from 67.
    return ok(config_with("[5,5]", "[]", kPhys, kSolver,
                          R"("dimensions":{"R_min":)" + v + R"(,"R_max":2.0,"Z_min":-1.0,"Z_max":1.0})"))
        .dimensions.R_min;
  };
  EXPECT_EQ(r_min("1"), 1.0);
  // As a double, -0 keeps its sign, unlike the grid case, where it is refused as a float.
  EXPECT_EQ(r_min("-0"), 0.0);
  EXPECT_TRUE(std::signbit(r_min("-0")));
  // Exactly halfway between 1 and the next double: ties to even gives 1.
  EXPECT_EQ(r_min("1.00000000000000011102230246251565404236316680908203125"), 1.0);
  // One more unit in the last digit lies above the halfway point, so it rounds up to the next
  // double.
  EXPECT_EQ(r_min("1.00000000000000011102230246251565404236316680908203126"), std::nextafter(1.0, 2.0));
  EXPECT_EQ(r_min("2.2250738585072011e-308"), 2.225073858507201e-308);
  // 2^53 + 1 is halfway between 2^53 and 2^53 + 2; ties to even gives 2^53.
  EXPECT_EQ(r_min("9007199254740993"), 9007199254740992.0);
  EXPECT_EQ(r_min("123456789012345678901234567890"), 1.2345678901234568e29);
  // Underflow, and a zero mantissa with a huge exponent, read as zero rather than as an error.
  EXPECT_EQ(r_min("1e-400"), 0.0);
  EXPECT_EQ(r_min("0e99999999999"), 0.0);
  EXPECT_EQ(r_min("1e-99999999999"), 0.0);
  // The smallest subnormal comes back unchanged.
  EXPECT_EQ(r_min("4.9406564584124654e-324"), 4.9406564584124654e-324);

  auto r_min_err = [](const std::string& v) {
    return err(config_with("[5,5]", "[]", kPhys, kSolver,
                           R"("dimensions":{"R_min":)" + v + R"(,"R_max":2.0,"Z_min":-1.0,"Z_max":1.0})"));
  };
  // The R_min value starts at byte 66.
  EXPECT_EQ(r_min_err("1e400"), "number out of range at line 1 column 71");
  // -1.8e308 is larger in magnitude than the largest finite double.
  EXPECT_EQ(r_min_err("-1.8e308"), "number out of range at line 1 column 74");
  // Here the column is 78, one before the last digit at 79.
  EXPECT_EQ(r_min_err("1e99999999999"), "number out of range at line 1 column 78");
  // A quoted number is not converted.
  EXPECT_EQ(r_min_err("\"1\""), "invalid type: string \"1\", expected f64 at line 1 column 69");
}

TEST(ReactorConfigReader, StringsDecodeEscapes) {
  auto name = [](const std::string& v) {
    // `{"reactor_name":` is 16 bytes, so each value starts at byte 16 and the error columns below
    // count from 17.
    return ok(R"({"reactor_name":)" + v + "," + config_with().substr(20)).reactor_name;
  };
  EXPECT_EQ(name(R"("a\"b\\c\/d\b\f\n\r\t")"), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(name(R"("\u00e9\u20AC")"), "\xC3\xA9\xE2\x82\xAC");
  // A high and low surrogate pair combines into one four-byte sequence.
  EXPECT_EQ(name(R"("\ud83d\ude00")"), "\xF0\x9F\x98\x80");
  // Raw UTF-8 inside a string passes through unchanged.
  EXPECT_EQ(name("\"\xE2\x82\xAC\""), "\xE2\x82\xAC");

  auto name_err = [](const std::string& v) { return err(R"({"reactor_name":)" + v + "}"); };
  // A low surrogate with no high one before it is rejected at the end of its escape, column 23.
  EXPECT_EQ(name_err(R"("\udc00")"), "lone leading surrogate in hex escape at line 1 column 23");
  // The position is just after the character that breaks the surrogate pair.
  EXPECT_EQ(name_err(R"("\ud800x")"), "unexpected end of hex escape at line 1 column 24");
  EXPECT_EQ(name_err(R"("\ud800")"), "unexpected end of hex escape at line 1 column 24");
  EXPECT_EQ(name_err(R"("\ud800\n")"), "unexpected end of hex escape at line 1 column 25");
  // A high surrogate followed by an escape that is not a low surrogate fails at the end of that
  // second escape.
  EXPECT_EQ(name_err(R"("\ud800\u0041")"), "lone leading surrogate in hex escape at line 1 column 29");
  EXPECT_EQ(name_err(R"("\u00g0")"), "invalid escape at line 1 column 22");
  EXPECT_EQ(name_err(R"("\q")"), "invalid escape at line 1 column 19");
  // The raw tab at column 19 would have to be escaped.
  EXPECT_EQ(name_err("\"a\tb\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19");
  EXPECT_EQ(name_err("\"ab"), "EOF while parsing a string at line 1 column 20");
  // EOF is reported one column past the final byte, just as with the unterminated "ab" above.
  EXPECT_EQ(name_err(R"("\u00)"), "EOF while parsing a string at line 1 column 22");
  // The found string is quoted with escapes in the type message.
  EXPECT_EQ(err(config_with("\"a\\nb\\u0001\"")),
            "invalid type: string \"a\\nb\\u{1}\", expected an array of length 2 at line 1 column 50");
}

TEST(JsonReaderUtf8, RejectsMalformedSequences) {
  using dd::json::valid_utf8;
  EXPECT_TRUE(valid_utf8("plain ascii"));
  // These are well-formed sequences of two, three and four bytes; the last one is U+10FFFF, the
  // top of the range.
  EXPECT_TRUE(valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(valid_utf8("\xC0\xAF"));          // overlong '/'
  EXPECT_FALSE(valid_utf8("\xE0\x80\xAF"));      // overlong
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));      // surrogate U+D800
  EXPECT_FALSE(valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(valid_utf8("\xC3"));              // truncated
  EXPECT_FALSE(valid_utf8("\xFF"));
  EXPECT_FALSE(valid_utf8("a\x80"));
}

TEST(JsonReaderFloatText, KeepsAFractionalPart) {
  // Integral values keep a ".0", the sign of -0 is shown, and 1e21 is written out in full rather
  // than with an exponent.
  EXPECT_EQ(dd::json::unexpected_float(64.0), "floating point `64.0`");
  EXPECT_EQ(dd::json::unexpected_float(2.5), "floating point `2.5`");
  EXPECT_EQ(dd::json::unexpected_float(-0.0), "floating point `-0.0`");
  EXPECT_EQ(dd::json::unexpected_float(1e21), "floating point `1000000000000000000000.0`");
}

}  // namespace
