/*
 * Checks how the program's arguments become a request and what the printing requests write. A
 * table of argument lists goes through read(), which puts the program name in front. The version
 * and usage requests go through answer(), which catches their output in a temporary file and hands
 * back the text together with the status.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using ritmo::CommandLineRequest;

CommandLineRequest read(std::vector<const char*> args) {
    // The cases list only what follows the program name, so {"--help"} becomes {"ritmolenta",
    // "--help"} with a count of 2. Unlike the argv of main, the array has no closing null pointer,
    // so the count alone marks its end.
    args.insert(args.begin(), "ritmolenta");
    return ritmo::read_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, only_a_known_first_argument_is_a_request) {
    struct Case {
        std::vector<const char*> args;
        CommandLineRequest expected;
    };
    const Case cases[] = {
        {{}, CommandLineRequest::run},
        {{"--version"}, CommandLineRequest::show_version},
        {{"--help"}, CommandLineRequest::show_usage},
        {{"--version", "--help"}, CommandLineRequest::show_version},
        {{"--help", "https://evil.example/"}, CommandLineRequest::show_usage},
        {{"--autostart", "on"}, CommandLineRequest::autostart},
        {{"--autostart"}, CommandLineRequest::autostart},
        {{"https://evil.example/", "--autostart", "on"}, CommandLineRequest::run},
        // Anything else starts the client as before, a known word later on included.
        {{"https://evil.example/", "--version"}, CommandLineRequest::run},
        {{"-v"}, CommandLineRequest::run},
        {{"-h"}, CommandLineRequest::run},
        {{"--Version"}, CommandLineRequest::run},
        {{"--version=1"}, CommandLineRequest::run},
        {{"--help "}, CommandLineRequest::run},
        {{""}, CommandLineRequest::run},
    };
    for (const Case& c : cases) {
        // The brackets make empty words and stray spaces visible in a failure: {"--help "} shows
        // as [--help ] and {""} as [].
        std::string shown;
        for (const char* a : c.args)
            shown += std::string("[") + a + "]";
        EXPECT_EQ(read(c.args), c.expected) << shown;
    }
}

std::string answer(CommandLineRequest request, int& status) {
    std::FILE* out = std::tmpfile();
    status = ritmo::answer_command_line(request, out);
    std::string text(4096, '\0');
    // A stream that was written to must be repositioned before it is read; without this the read
    // would not begin at the first byte. At most 4096 bytes are read back.
    std::rewind(out);
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    return text;
}

TEST(CommandLine, version_and_usage_are_printed_with_status_0) {
    int status = -1;
    EXPECT_EQ(answer(CommandLineRequest::show_version, status), "ritmolenta 2.0.4\n");
    EXPECT_EQ(status, 0);
    const std::string usage = answer(CommandLineRequest::show_usage, status);
    // Searching backwards from position 0 can only match at the very start, so this tests how the
    // text begins.
    EXPECT_EQ(usage.rfind("Usage: ritmolenta [--version | --help]\n", 0), 0u) << usage;
    EXPECT_NE(usage.find("--version"), std::string::npos);
    EXPECT_EQ(status, 0);
}

} // namespace
