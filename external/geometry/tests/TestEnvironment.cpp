/*
 * Tests that expandEnvironmentVariables replaces each well-formed ${NAME} with the value of a set
 * variable and leaves everything else as written. The fixture sets a plain value, an empty value,
 * a value that is itself a reference and a value in shell syntax, and makes sure one name is
 * unset. The last test checks that substituted text is not expanded again.
 */
#include "Environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace QZ;

namespace {

class EnvironmentExpansion : public testing::Test
{
protected:
    void SetUp() override
    {
        // Overwrites any value already in the process environment so that every test starts from
        // the same values.
        setenv("FURLO_ENV_A", "alpha", 1);
        setenv("FURLO_ENV_EMPTY", "", 1);
        setenv("FURLO_ENV_REF", "${FURLO_ENV_A}", 1);
        setenv("FURLO_ENV_SHELL", "$(echo shell)", 1);
        // Unset explicitly so that a variable of this name in the test run's environment cannot
        // turn the "unset" cases into replacements.
        unsetenv("FURLO_ENV_UNSET");
    }

    void TearDown() override
    {
        for (const char* name : {"FURLO_ENV_A", "FURLO_ENV_EMPTY", "FURLO_ENV_REF", "FURLO_ENV_SHELL"})
            unsetenv(name);
    }
};

struct Expansion
{
    const char* text;
    const char* expected;
};

} // namespace

TEST_F(EnvironmentExpansion, ReplacesEveryReferenceToASetVariable)
{
    const Expansion cases[] = {
        {"${FURLO_ENV_A}", "alpha"},
        {"/cache/${FURLO_ENV_A}/shot.fur", "/cache/alpha/shot.fur"},
        {"${FURLO_ENV_A}${FURLO_ENV_A}", "alphaalpha"},
        {"${FURLO_ENV_EMPTY}x", "x"},
        {"$${FURLO_ENV_A}", "$alpha"},
        {"${${FURLO_ENV_A}}", "${alpha}"},
        {"no references", "no references"},
        {"", ""},
    };
    for (const Expansion& c : cases)
        EXPECT_EQ(expandEnvironmentVariables(c.text), c.expected) << c.text;
}

TEST_F(EnvironmentExpansion, LeavesUnsetAndMalformedReferencesAsWritten)
{
    // Covers a missing brace, an empty name, names with a space or a dash, a lone "$", shell
    // command syntax and "~", none of which is treated as a reference.
    const char* unchanged[] = {"${FURLO_ENV_UNSET}", "$FURLO_ENV_A", "${FURLO_ENV_A", "${}", "${FURLO ENV}",
                               "${FURLO-ENV}", "$", "${", "~/shot.fur", "$(echo hi)"};
    for (const char* text : unchanged)
        EXPECT_EQ(expandEnvironmentVariables(text), text);
}

// A value is inserted once and not scanned again, so a value holding a reference or a shell
// command comes out verbatim.
TEST_F(EnvironmentExpansion, DoesNotExpandSubstitutedText)
{
    EXPECT_EQ(expandEnvironmentVariables("${FURLO_ENV_REF}"), "${FURLO_ENV_A}");
    EXPECT_EQ(expandEnvironmentVariables("${FURLO_ENV_SHELL}"), "$(echo shell)");
}
