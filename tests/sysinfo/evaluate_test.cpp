/*
 * Checks the path of an item key from text to result: length check, alias substitution, parsing,
 * registry lookup, parameter checks and the value or message. A global environment fills the
 * registry once before the first test, and the tests depend on the keys and aliases it defines.
 * They also share the process-wide settings, so a test that loosens a setting others rely on has
 * to put it back.
 */
#include <gtest/gtest.h>

#include <string>

#include "trv/common.h"
#include "trv/settings.h"
#include "trv/sysinfo.h"

namespace {

// Compared as a whole, so a change to the refused characters or their order in the message must be
// made here too.
const char kSpecialCharactersMessage[] =
    "Special characters \"\\, ', \", `, *, ?, [, ], {, }, ~, $, !, &, ;, (, ), <, >, |, #, @, 0x0a\" are not "
    "allowed in the parameters.";

// The registry, user parameters and aliases are process-wide and built once.
class RegistryEnvironment : public ::testing::Environment {
 public:
  // Built-in items come first, so that user parameters and aliases are added to a complete
  // registry. A key with [*] accepts parameters; "plain" and "cmd.fixed" have none and refuse
  // them.
  void SetUp() override {
    build_metric_registry();
    std::string error;
    ASSERT_EQ(SUCCEED, register_user_parameter("u[*]", "echo $1 $2 $0", error)) << error;
    ASSERT_EQ(SUCCEED, register_user_parameter("plain", "echo plain", error)) << error;
    ASSERT_EQ(SUCCEED, register_user_parameter("cmd.pair[*]", "echo $1-$2", error)) << error;
    ASSERT_EQ(SUCCEED, register_user_parameter("cmd.fixed", "echo fixed output", error)) << error;
    define_alias("ping.alias", "agent.ping");
    define_alias("run.alias", "system.run[echo hi]");
    // Exactly as long as the column to which print_item pads keys; the PrintItem test uses it as
    // its boundary case.
    define_alias(std::string(45, 'a').c_str(), "agent.ping");
  }
};

// Runs during static initialization, because an environment must be added before RUN_ALL_TESTS.
// GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RegistryEnvironment);

struct EvaluateCase {
  const char* key;
  unsigned flags;
  int status;
  const char* message;  // nullptr: no message expected
};

class EvaluateItem : public ::testing::TestWithParam<EvaluateCase> {};

TEST_P(EvaluateItem, GivesStatusAndMessage) {
  const EvaluateCase& c = GetParam();
  item_result result;
  EXPECT_EQ(c.status, evaluate_item(c.key, c.flags, result)) << c.key;
  if (c.message == nullptr) {
    EXPECT_EQ(nullptr, result_message(result)) << c.key;
  } else {
    ASSERT_NE(nullptr, result_message(result)) << c.key;
    EXPECT_EQ(c.message, *result_message(result)) << c.key;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, EvaluateItem,
    ::testing::Values(
        EvaluateCase{"agent.ping", 0, SUCCEED, nullptr},
        EvaluateCase{"agent.ping[]", 0, NOTSUPPORTED, "Item does not allow parameters."},
        EvaluateCase{"agent ping", 0, NOTSUPPORTED, "Invalid item key format."},
        EvaluateCase{"no.such.key", 0, NOTSUPPORTED, "Unsupported item key."},
        EvaluateCase{"system.run[echo a]", EVAL_WITH_ALIAS, NOTSUPPORTED, "Remote commands are not enabled."},
        EvaluateCase{"run.alias", EVAL_WITH_ALIAS, NOTSUPPORTED, "Remote commands are not enabled."},
        // Only whole keys are substituted, and only when asked.
        EvaluateCase{"ping.alias", EVAL_WITH_ALIAS, SUCCEED, nullptr},
        EvaluateCase{"ping.alias", 0, NOTSUPPORTED, "Unsupported item key."},
        EvaluateCase{"ping.alias[x]", EVAL_WITH_ALIAS, NOTSUPPORTED, "Unsupported item key."},
        EvaluateCase{"log[/var/log/messages]", 0, NOTSUPPORTED, "Accessible only as active check."},
        EvaluateCase{"logrt[x]", EVAL_LOCAL, NOTSUPPORTED, "Accessible only as active check."},
        EvaluateCase{"u[a;b]", 0, NOTSUPPORTED, kSpecialCharactersMessage},
        EvaluateCase{"u[\"a\nb\"]", 0, NOTSUPPORTED, kSpecialCharactersMessage},
        EvaluateCase{"plain[x]", 0, NOTSUPPORTED, "Item does not allow parameters."}));

// A key past the bound is refused before it is parsed or looked up, with a reason
// that says so; one at the bound is parsed as any other.
TEST(EvaluateItem, KeyLongerThanTheBoundIsRefused) {
  // "agent.ping[" has 11 characters and "]" has 1, so 65536 - 12 = 65524 commas bring the key
  // exactly to the bound.
  std::string at_bound = "agent.ping[" + std::string(TRV_ITEM_KEY_MAX_LEN - 12, ',') + "]";
  ASSERT_EQ(TRV_ITEM_KEY_MAX_LEN, at_bound.size());
  item_result result;
  EXPECT_EQ(NOTSUPPORTED, evaluate_item(at_bound.c_str(), 0, result));
  ASSERT_NE(nullptr, result_message(result));
  // This message comes from the parameter check, which shows that the key got past the length
  // check and was found.
  EXPECT_EQ("Item does not allow parameters.", *result_message(result));

  // One comma more makes 65537 bytes.
  const std::string past_bound = "agent.ping[" + std::string(TRV_ITEM_KEY_MAX_LEN - 11, ',') + "]";
  item_result refused;
  EXPECT_EQ(NOTSUPPORTED, evaluate_item(past_bound.c_str(), EVAL_WITH_ALIAS, refused));
  ASSERT_NE(nullptr, result_message(refused));
  EXPECT_EQ("Item key is longer than 65536 bytes.", *result_message(refused));
}

// The table above has the same key refused when EVAL_LOCAL is not given.
TEST(EvaluateItem, LocalKeysPassTheRemoteCommandCheck) {
  trv_settings().timeout = 10;
  item_result result;
  ASSERT_EQ(SUCCEED, evaluate_item("system.run[echo a]", EVAL_LOCAL, result));
  EXPECT_EQ("a", *result_as_text(result));
}

TEST(EvaluateItem, AgentItems) {
  item_result result;
  ASSERT_EQ(SUCCEED, evaluate_item("agent.ping", 0, result));
  EXPECT_EQ(RESULT_UINT64, result.kinds);
  EXPECT_EQ(1u, result.uint_value);

  ASSERT_EQ(SUCCEED, evaluate_item("agent.version", 0, result));
  // The literal has to change together with the agent's version.
  EXPECT_EQ("3.0.15-1", *result_as_string(result));

  // The item reads the setting when it is evaluated, so a value assigned after the registry was
  // built still shows. It stays set for later tests.
  trv_settings().hostname = "host-under-test";
  ASSERT_EQ(SUCCEED, evaluate_item("agent.hostname", 0, result));
  EXPECT_EQ("host-under-test", *result_as_string(result));
}

// The names depend on the machine, so the successful forms are only checked for not being empty.
TEST(EvaluateItem, SystemHostnameForms) {
  item_result netbios, host, bad, many;
  EXPECT_EQ(SUCCEED, evaluate_item("system.hostname", 0, netbios));
  EXPECT_FALSE(result_as_string(netbios)->empty());
  EXPECT_EQ(SUCCEED, evaluate_item("system.hostname[host]", 0, host));
  EXPECT_FALSE(result_as_string(host)->empty());
  EXPECT_EQ(NOTSUPPORTED, evaluate_item("system.hostname[fqdn]", 0, bad));
  EXPECT_EQ("Invalid first parameter.", *result_message(bad));
  EXPECT_EQ(NOTSUPPORTED, evaluate_item("system.hostname[host,x]", 0, many));
  EXPECT_EQ("Too many parameters.", *result_message(many));
}

// The key supplies only the parameters; its name need not belong to the command.
struct ExpandCase {
  const char* command;
  const char* key;
  const char* expanded;
};

class ExpandTemplate : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandTemplate, SubstitutesParameters) {
  const ExpandCase& c = GetParam();
  item_request request;
  ASSERT_EQ(SUCCEED, split_item_key(c.key, request));
  std::string expanded, error;
  ASSERT_EQ(SUCCEED, expand_command_template(c.command, request, expanded, error)) << error;
  EXPECT_EQ(c.expanded, expanded);
}

// $0 stands for the whole template, unexpanded: with u[a], "echo $1 $2 $0" gives "echo a", an
// empty $2 between two spaces, then the template itself. $$ gives one dollar sign, while $a and a
// final $ stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Templates, ExpandTemplate,
    ::testing::Values(ExpandCase{"echo $1 $2 $0", "u[a]", "echo a  echo $1 $2 $0"},
                      ExpandCase{"echo $1$2", "u[a,b]", "echo ab"}, ExpandCase{"cost $$5", "u[a]", "cost $5"},
                      ExpandCase{"x $a $", "u[a]", "x $a $"}, ExpandCase{"$9", "u[1,2,3,4,5,6,7,8,nine]", "nine"},
                      ExpandCase{"echo $1", "u", "echo "}));

TEST(ExpandTemplate, RefusesSpecialCharactersUnlessUnsafe) {
  item_request request;
  ASSERT_EQ(SUCCEED, split_item_key("u[a|b]", request));
  std::string expanded, error;
  EXPECT_EQ(FAIL, expand_command_template("echo $1", request, expanded, error));
  EXPECT_EQ(kSpecialCharactersMessage, error);

  // A parameter that is not used is not checked.
  EXPECT_EQ(SUCCEED, expand_command_template("echo $2", request, expanded, error));

  // The setting is process-wide. Left at 1, it would make the cases that expect a refusal fail in
  // tests that run later.
  trv_settings().unsafe_user_parameters = 1;
  EXPECT_EQ(SUCCEED, expand_command_template("echo $1", request, expanded, error));
  EXPECT_EQ("echo a|b", expanded);
  trv_settings().unsafe_user_parameters = 0;
}

// The only bracket form accepted is [*]. The last two definitions collide with keys from the
// environment, and the clash is found by the name without brackets, so u[*] is reported as "u".
TEST(Registry, UserParameterDefinitions) {
  std::string error;
  EXPECT_EQ(FAIL, register_user_parameter("k[a]", "echo", error));
  EXPECT_EQ("syntax error", error);
  EXPECT_EQ(FAIL, register_user_parameter("k[*,*]", "echo", error));
  EXPECT_EQ("syntax error", error);
  EXPECT_EQ(FAIL, register_user_parameter("bad key", "echo", error));
  EXPECT_EQ("syntax error", error);
  EXPECT_EQ(FAIL, register_user_parameter("agent.ping", "echo", error));
  EXPECT_EQ("key \"agent.ping\" already exists", error);
  EXPECT_EQ(FAIL, register_user_parameter("u[*]", "echo", error));
  EXPECT_EQ("key \"u\" already exists", error);
}

// Padding fills the key to 45 characters and one more space always follows. "agent.ping" gets 35 +
// 1 spaces, the 44-character key 1 + 1, and the 45-character key just the one. The alias is looked
// up, but the line shows the key as it was given.
TEST(PrintItem, PadsKeysToColumn45) {
  const std::string key44(44, 'k');
  const std::string key45(45, 'a');  // an alias of agent.ping

  ::testing::internal::CaptureStdout();
  print_item("agent.ping");
  print_item(key45.c_str());
  print_item(key44.c_str());
  print_item("agent.ping[]");
  const std::string output = ::testing::internal::GetCapturedStdout();

  const std::string expected = "agent.ping" + std::string(35, ' ') + " [u|1]\n" + key45 + " [u|1]\n" + key44 +
                               "  [m|TRV_NOTSUPPORTED] [Unsupported item key.]\n" + "agent.ping[]" +
                               std::string(33, ' ') + " [m|TRV_NOTSUPPORTED] [Item does not allow parameters.]\n";
  EXPECT_EQ(expected, output);
}

}  // namespace
