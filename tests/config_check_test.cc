// check_configuration: the mistakes a newcomer makes in a port file, each refused with one
// line that names the file, the line and the key or name at fault; the files that
// load_configuration reads whole, with matching counts, accepted with no message.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "quv/data.h"
#include "support/port_file_test.h"

namespace {

// Writes port files, runs check_configuration on them and compares the result, the message and
// what reached standard error with exact expectations. One table of cases feeds two tests:
// PortFileMistakes runs each case through check_file, and the loader test takes the cases with an
// empty reason on to load_configuration and new_data, so that checker and loader are held to the
// same idea of a good file. The remaining tests cover paths that cannot be read, the size of the
// message buffer, and check_type_list, which needs no file.
class PortFileCheck : public quv::test::PortFileTest {
 protected:
  struct Checked {
    int result;
    std::string message;
    std::string printed;  // what went to standard error: nothing, ever
  };

  Checked check_file(const std::string &file_path) {
    char message[512];
    // Filled with a non-zero byte so that an empty message for an accepted file shows that the
    // call wrote the NUL itself.
    std::memset(message, 'X', sizeof message);
    testing::internal::CaptureStderr();
    Checked got;
    got.result = check_configuration(file_path.c_str(), message, sizeof message);
    got.printed = testing::internal::GetCapturedStderr();
    got.message = message;
    return got;
  }
};

// Both counts match their lists (2 and 1), and the final line feed matters: the same text without
// it is one of the refused cases.
const char kComplete[] = "in.number=2\nin.types=integer,dreal\nout.number=1\nout.types=boolean\n";

// A file and the reason check_configuration gives, after "PATH"; empty for a file it accepts.
struct CheckCase {
  const char *name;
  std::string content;
  std::string reason;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in a failure.
void PrintTo(const CheckCase &c, std::ostream *out) { *out << c.name; }

// The order of the names is part of the expectation, since messages are compared whole.
const std::string kTypeNames =
    "(event, boolean, char, integer, short, real, dreal, complex, dcomplex, string)";

// Mistakes are mostly one change to a complete file, so that the reason can have one cause.
// Several cases mark a border: blanks around a count are accepted but blanks in a key or type name
// are not, and a last line without line feed passes as a comment but not as a key. The overlong
// line is "; " plus 253 characters, 255 in all, one above the limit of 254, and is refused
// although it is a comment.
std::vector<CheckCase> check_cases() {
  return {
      {"complete_file", kComplete, ""},
      {"comments_crlf_and_other_keys",
       "; ports\r\nin.number=0\r\nin.types=\r\nout.number=3\r\nout.types=string,real,char\r\n"
       "author=me\r\n; last comment without line feed",
       ""},
      {"blanks_around_a_count_are_read",
       "in.number= 2 \nin.types=integer,dreal\nout.number=1\n"
       "out.types=short\n",
       ""},
      {"empty_file", "",
       ": the file is empty: a port file holds in.number=, in.types=, out.number= and "
       "out.types= lines"},
      {"missing_key", "in.number=2\nin.types=integer,dreal\nout.number=1\n",
       ": no out.types line (a port file holds in.number, in.types, out.number and out.types)"},
      {"key_with_blanks",
       "in.number = 2\nin.types=integer,dreal\nout.number=1\nout.types=boolean\n",
       ":1: key 'in.number ' is ignored: write 'in.number' exactly, without blanks"},
      {"key_in_capitals", "in.number=2\nIn.Types=integer,dreal\nout.number=1\nout.types=boolean\n",
       ":2: key 'In.Types' is ignored: write 'in.types' exactly, without blanks"},
      {"no_final_line_feed", "in.number=2\nin.types=integer,dreal\nout.number=1\nout.types=boolean",
       ":4: the last line 'out.types=boolean' has no line feed, so it is not read"},
      {"line_without_equals_sign",
       "in.number=2\nin.types integer,dreal\nout.number=1\nout.types=boolean\n",
       ":2: 'in.types integer,dreal' has no '=': each line is KEY=VALUE or a ';' comment"},
      {"empty_line", "in.number=2\n\nin.types=integer,dreal\nout.number=1\nout.types=boolean\n",
       ":2: the empty line has no '=': each line is KEY=VALUE or a ';' comment"},
      {"unknown_type_name",
       "in.number=2\nin.types=integer,double\nout.number=1\nout.types=boolean\n",
       ":2: in.types names 'double', which is not a type " + kTypeNames},
      {"type_name_after_a_blank",
       "in.number=2\nin.types=integer, dreal\nout.number=1\nout.types=boolean\n",
       ":2: in.types names ' dreal', which is not a type: blanks belong to the name " + kTypeNames},
      {"count_above_the_list",
       "in.number=2\nin.types=integer,dreal\nout.number=3\nout.types=boolean,dreal\n",
       ":3: out.number=3 but out.types names 2 types (line 4)"},
      {"count_below_the_list",
       "in.number=1\nin.types=integer,dreal\nout.number=1\nout.types=boolean\n",
       ":1: in.number=1 but in.types names 2 types (line 2)"},
      {"count_with_an_empty_list", "in.number=1\nin.types=\nout.number=1\nout.types=boolean\n",
       ":1: in.number=1 but in.types names 0 types (line 2)"},
      {"count_that_is_no_number",
       "in.number=two\nin.types=integer,dreal\nout.number=1\nout.types=boolean\n",
       ":1: in.number value 'two' is not a count (a whole number, 0 or more)"},
      {"negative_count", "in.number=2\nin.types=integer,dreal\nout.number=-1\nout.types=\n",
       ":3: out.number value '-1' is not a count (a whole number, 0 or more)"},
      {"the_last_of_a_repeated_key_counts",
       "in.number=5\nin.number=2\nin.types=integer,dreal\nout.number=1\nout.types=boolean\n", ""},
      {"line_too_long_for_the_reader",
       "in.number=2\nin.types=integer,dreal\nout.number=1\n; " + std::string(253, 'c') +
           "\nout.types=boolean\n",
       ":4: the line is longer than 254 characters and is read in pieces"},
  };
}

// WithParamInterface adds just the parameter; TestWithParam would bring in a second testing::Test
// base beside the fixture's own.
class PortFileMistakes : public PortFileCheck, public testing::WithParamInterface<CheckCase> {};

TEST_P(PortFileMistakes, GiveOneLineNamingTheFileLineAndKey) {
  const CheckCase &c = GetParam();
  write(c.content);
  const Checked got = check_file(path());
  EXPECT_EQ(got.result, c.reason.empty() ? 1 : 0);
  EXPECT_EQ(got.message, c.reason.empty() ? "" : path() + c.reason);
  EXPECT_EQ(got.message.find('\n'), std::string::npos);
  EXPECT_EQ(got.printed, "");
}

// Case names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Files, PortFileMistakes, testing::ValuesIn(check_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Whatever check_configuration accepts, load_configuration reads whole (1, no warning) into
// counts and lists from which new_data makes records with a buffer for every value.
TEST_F(PortFileCheck, AcceptedFilesAreReadWholeByTheLoader) {
  for (const CheckCase &c : check_cases()) {
    if (!c.reason.empty()) continue;
    SCOPED_TRACE(c.name);
    write(c.content);
    std::int32_t in_number = 0, out_number = 0;
    // The checker refuses a line of more than 254 characters, so a list taken from an accepted
    // file fits here with its NUL.
    char in_types[256], out_types[256];
    testing::internal::CaptureStderr();
    const int loaded =
        load_configuration(path().c_str(), &in_number, in_types, &out_number, out_types);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(loaded, 1);
    // The pairs decay the arrays to char pointers, which gives both the same type, as the braced
    // list needs. A count may be 0, as in.number is in the CRLF case: new_data must still return a
    // record, and the loop over its values then does nothing.
    for (auto [count, types] : {std::pair{in_number, in_types}, std::pair{out_number, out_types}}) {
      QuvData *record = new_data(count, types, 1);
      // Ends the test on a null record, before the next line would dereference it.
      ASSERT_NE(record, nullptr);
      for (int i = 0; i < count; ++i) EXPECT_NE(record->values[i], nullptr) << types;
      free_data(record, 1);
    }
  }
}

TEST_F(PortFileCheck, UnreadablePathsAreNamedWithTheSystemsReason) {
  const std::string missing = (dir_ / "missing.ports").string();
  Checked got = check_file(missing);
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.message, missing + ": cannot be opened: " + std::strerror(ENOENT));
  got = check_file(dir_.path().string());
  EXPECT_EQ(got.result, 0);
  // Only the start is compared, because systems differ in whether a directory fails when it is
  // opened or when it is read.
  EXPECT_EQ(got.message.rfind(dir_.path().string() + ": cannot be ", 0), 0u) << got.message;
  EXPECT_EQ(got.printed, "");
}

// The message is cut to the caller's size and always ends with its NUL; no buffer is fine.
TEST_F(PortFileCheck, MessageIsCutToSizeAndMayBeLeftOut) {
  // An empty file gives a refusal far longer than the 8-byte buffer, so the message has to be cut.
  write("");
  char message[8];
  std::memset(message, 'X', sizeof message);
  // Size 5 leaves room for 4 characters of the path and the NUL at index 4; index 5 must keep its
  // 'X' although the array goes on.
  EXPECT_EQ(check_configuration(path().c_str(), message, 5), 0);
  EXPECT_EQ(std::string(message), path().substr(0, 4));
  EXPECT_EQ(message[5], 'X');
  EXPECT_EQ(check_configuration(path().c_str(), nullptr, 0), 0);
  EXPECT_EQ(check_configuration(path().c_str(), message, 0), 0);
  // Still the first character from the call with size 5: a size of 0 forbids even writing a NUL.
  EXPECT_EQ(message[0], path()[0]);  // untouched
  EXPECT_EQ(check_configuration(nullptr, message, sizeof message), 0);
  write(kComplete);
  // Set again so that the NUL checked below must come from the accepting call.
  message[0] = 'X';
  EXPECT_EQ(check_configuration(path().c_str(), message, sizeof message), 1);
  EXPECT_EQ(message[0], '\0');
}

// check_type_list: one count and its list, with the reason worded to follow the list's name.
TEST(TypeListCheck, NamesTheFaultOfAList) {
  // An empty reason means the list is accepted. An empty list names 0 types, so it goes with count
  // 0 and not with 1. "undefined" is accepted as a type although the list of names in the messages
  // leaves it out.
  struct Case {
    std::int32_t count;
    const char *list;
    const char *reason;
  } cases[] = {
      {2, "integer,dreal", ""},
      {0, "", ""},
      {1, "undefined", ""},
      {3, "integer,dreal", "names 2 types"},
      {1, "", "names 0 types"},
      {0, "integer", "names 1 type"},
      {2, "integer,Dreal",
       "names 'Dreal', which is not a type (event, boolean, char, integer, "
       "short, real, dreal, complex, dcomplex, string)"},
      {2, "integer,dreal ",
       "names 'dreal ', which is not a type: blanks belong to the name "
       "(event, boolean, char, integer, short, real, dreal, complex, "
       "dcomplex, string)"},
      {-1, "integer", "is for a negative count"},
  };
  for (const Case &c : cases) {
    // Preset to text, so an accepted list must actively clear the message.
    char message[512] = "unset";
    EXPECT_EQ(check_type_list(c.count, c.list, message, sizeof message), *c.reason ? 0 : 1)
        << c.list;
    EXPECT_STREQ(message, c.reason) << c.list;
  }
  // A null list is refused for count 1 but accepted for count 0, where no name is needed; both
  // calls also pass no message buffer.
  EXPECT_EQ(check_type_list(1, nullptr, nullptr, 0), 0);
  EXPECT_EQ(check_type_list(0, nullptr, nullptr, 0), 1);
}

}  // namespace
