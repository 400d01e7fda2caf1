/*
 * Tests the helpers that hook installers share in hookfiles and HookTypes. Reading accepts only
 * strict JSON objects, writing produces sorted, pretty JSON, and diffs show both sides. A write
 * refuses to replace a file that changed after it was read, and writes through symlinks. Other
 * tests cover recognising this tool's commands and handlers, finding programs, reading the
 * configuration folder from the environment, quoting the tool path for a shell, and the texts of
 * install states and skip reasons. Most tests are tables of rows that rewrite one file in a shared
 * TempHome between rows.
 */
#include "shared/hooks/HookFiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "shared/hooks/HookTypes.hpp"
#include "tests/support/TempHome.hpp"

namespace fs = std::filesystem;

namespace velantrix {
namespace {

using hookfiles::Json;
using hookfiles::JsonFileRead;
using testing::TempHome;

TEST(HookFiles, ReadsOnlyStrictJsonObjects) {
    TempHome home;
    struct Row {
        const char* content;
        JsonFileRead::Status status;
    };
    // Only a top-level object counts; arrays, strings, comments, trailing commas and an empty file
    // all read as unreadable.
    const Row rows[] = {
        {"{\"a\": [1, 2]}", JsonFileRead::Status::object},
        {"{}", JsonFileRead::Status::object},
        {"[1, 2]", JsonFileRead::Status::unreadable},
        {"\"text\"", JsonFileRead::Status::unreadable},
        {"{\n  // comment\n  \"a\": 1\n}", JsonFileRead::Status::unreadable},
        {"{\"a\": 1,}", JsonFileRead::Status::unreadable},
        {"", JsonFileRead::Status::unreadable},
    };
    for (const auto& row : rows) {
        const auto path = home.write("settings.json", row.content);
        EXPECT_EQ(hookfiles::readJSONObject(path).status, row.status) << row.content;
    }
    // A missing file reads as absent, which is not the same as unreadable, while a folder at the
    // path counts as unreadable.
    EXPECT_TRUE(hookfiles::readJSONObject(home.path("absent.json")).isAbsent());
    home.makeFolder("folder.json");
    EXPECT_TRUE(hookfiles::readJSONObject(home.path("folder.json")).isUnreadable());
}

TEST(HookFiles, WritesSortedPrettyJsonWithPlainSlashesAndNoFinalLineFeed) {
    TempHome home;
    const auto path = home.path("out.json");
    // Keys come out sorted, a before b, indented by two spaces, with slashes not escaped and no
    // line feed at the end.
    hookfiles::writeJSONObject(Json{{"b", "/usr/local/bin"}, {"a", Json::array({1})}}, path,
                               std::nullopt);
    EXPECT_EQ(home.read("out.json"), "{\n  \"a\": [\n    1\n  ],\n  \"b\": \"/usr/local/bin\"\n}");
}

TEST(HookFiles, DiffShowsBothSidesAsTheyAreWritten) {
    TempHome home;
    const Json before = Json::object();
    const Json after{{"p", "/a"}, {"b", Json::array({1})}};
    // Equal documents give (unchanged); otherwise the diff shows BEFORE and AFTER, each in the
    // same pretty form writeJSONObject writes.
    EXPECT_EQ(hookfiles::jsonDiff(after, after), "(unchanged)");
    hookfiles::writeJSONObject(after, home.path("after.json"), std::nullopt);
    EXPECT_EQ(hookfiles::jsonDiff(before, after),
              "BEFORE:\n{}\n---\nAFTER:\n" + home.read("after.json").value());
    EXPECT_EQ(home.read("after.json"), "{\n  \"b\": [\n    1\n  ],\n  \"p\": \"/a\"\n}");
}

TEST(HookFiles, RefusesToWriteOverAConcurrentChange) {
    TempHome home;
    const auto path = home.write("s.json", "{\"a\": 1}");
    // The object as first read; each row passes it as what the file is expected to still hold,
    // except appeared, which expects no file.
    const Json read = hookfiles::readJSONObject(path).object;
    const Json edit{{"a", 1}, {"mine", true}};

    struct Row {
        const char* name;
        std::function<void()> meddle;
        std::optional<Json> expecting;
        std::optional<std::string> left;  // the file afterwards; absent = no file
    };
    // Each row changes the file between the read and the write: new content, removal, text that is
    // no longer JSON, or a file appearing where none was expected. Every row must throw
    // concurrentModification with the retry message and leave the meddled file as it is.
    const Row rows[] = {
        {"edited", [&] { home.write("s.json", "{\"a\": 2}"); }, read, "{\"a\": 2}"},
        {"vanished", [&] { fs::remove(path); }, read, std::nullopt},
        {"became unreadable", [&] { home.write("s.json", "{oops"); }, read, "{oops"},
        {"appeared", [&] { home.write("s.json", "{\"other\": 1}"); }, std::nullopt,
         "{\"other\": 1}"},
    };
    for (const auto& row : rows) {
        // Each row starts from the original content, so the meddle is the only change.
        home.write("s.json", "{\"a\": 1}");
        row.meddle();
        try {
            hookfiles::writeJSONObject(edit, path, row.expecting);
            ADD_FAILURE() << row.name << ": no error";
        } catch (const HookSkipReason& reason) {
            EXPECT_EQ(reason.kind(), HookSkipReason::Kind::concurrentModification) << row.name;
            EXPECT_EQ(reason.errorDescription(),
                      path + " changed while updating it (the agent may be running) \u2014 retry.");
        }
        EXPECT_EQ(home.read("s.json"), row.left) << row.name;
    }
    // An equal document (in another layout) is no change.
    home.write("s.json", "{ \"a\" : 1.0 }");
    // 1.0 equals the 1 that was read, and only the spacing differs, so the write goes ahead.
    hookfiles::writeJSONObject(edit, path, read);
    EXPECT_EQ(hookfiles::readJSONObject(path).object, edit);
}

TEST(HookFiles, WritesThroughALinkKeepingTheTargetsPermissions) {
    TempHome home;
    const auto target = home.write("dotfiles/settings.json", "{}");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(home.path(".claude"));
    // The relative link resolves from the .claude folder to dotfiles/settings.json, whose mode
    // allows only the owner to read and write.
    fs::create_symlink("../dotfiles/settings.json", home.path(".claude/settings.json"));

    // Json::object() as the expected content matches the target's {}, so the write proceeds.
    // Afterwards the link is still a link, and the target holds the new text with its mode
    // unchanged.
    hookfiles::writeJSONObject(Json{{"k", 1}}, home.path(".claude/settings.json"), Json::object());
    EXPECT_TRUE(fs::is_symlink(home.path(".claude/settings.json")));
    EXPECT_EQ(home.read("dotfiles/settings.json"), "{\n  \"k\": 1\n}");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(HookFiles, RecognisesOwnHookCommands) {
    // True rows are absolute, quoted-with-a-space and bare velantrix paths that use release,
    // acquire or hold with --tool. False rows are another program's name, a missing --tool, the
    // status verb, a capitalised name, a verb only after --tool's value, and no command at all.
    const std::pair<std::optional<std::string>, bool> rows[] = {
        {"/usr/local/bin/velantrix release --tool codex", true},
        {"'/Users/me/My Tools/velantrix' acquire $ID --tool claude-code", true},
        {"velantrix hold --for 2h --tool x", true},
        {"/opt/tools/keepawake release --tool codex", false},
        {"/usr/local/bin/velantrix release", false},
        {"/usr/local/bin/velantrix status --tool x", false},
        {"/usr/local/bin/Velantrix release --tool x", false},
        {"velantrix --tool x;acquire", false},
        {std::nullopt, false},
    };
    for (const auto& [command, own] : rows) {
        std::optional<std::string_view> view;
        if (command)
            view = *command;
        EXPECT_EQ(hookfiles::isOwnHookCommand(view), own) << command.value_or("(none)");
    }
    // The _velantrix marker counts only as the boolean true; 1 and false do not, whatever the
    // command says.
    EXPECT_TRUE(hookfiles::isOwnHandler(Json{{"_velantrix", true}, {"command", "echo hi"}}));
    EXPECT_FALSE(hookfiles::isOwnHandler(Json{{"_velantrix", 1}, {"command", "echo hi"}}));
    EXPECT_FALSE(hookfiles::isOwnHandler(Json{{"_velantrix", false}, {"command", "echo hi"}}));
}

TEST(HookFiles, FindsProgramsOnPathThenInTheExtraFolders) {
    TempHome home;
    HookHost host = home.host();
    EXPECT_FALSE(hookfiles::isExecutableOnPath("aider", host));
    home.addProgram("aider", /*onPath=*/false);
    // With searchPath cleared, aider, added off PATH, is still found, so the lookup does not rest
    // on the search path alone.
    host.searchPath = std::nullopt;
    EXPECT_TRUE(hookfiles::isExecutableOnPath("aider", host));

    // The empty entries from the leading :: and the trailing : sit next to the path-bin folder,
    // and the lookup still finds cline there.
    host.searchPath = "::" + home.root() + "/path-bin:";
    home.addProgram("cline");
    EXPECT_TRUE(hookfiles::isExecutableOnPath("cline", host));

    // The process's own ~/.local/bin counts; the hook context's home does not.
    home.write(".local/bin/opencode", "#!/bin/sh\n");
    fs::permissions(home.path(".local/bin/opencode"), fs::perms::owner_all);
    EXPECT_FALSE(hookfiles::isExecutableOnPath("opencode", host));
    // processHome is the process's own home, so only a program under it is found, and only once it
    // is executable.
    const auto own = host.processHome + "/.local/bin/opencode";
    std::ofstream(own) << "#!/bin/sh\n";
    EXPECT_FALSE(hookfiles::isExecutableOnPath("opencode", host)) << "not executable yet";
    fs::permissions(own, fs::perms::owner_all);
    EXPECT_TRUE(hookfiles::isExecutableOnPath("opencode", host));

    // The folders Linux users install programs and Cursor in.
    const HookHost current = HookHost::current();
    EXPECT_EQ(current.extraProgramFolders,
              (std::vector<std::string>{"/usr/local/bin", "/snap/bin",
                                        "/home/linuxbrew/.linuxbrew/bin"}));
    EXPECT_EQ(current.cursorInstallFolders,
              (std::vector<std::string>{"/opt/cursor", "/usr/share/cursor"}));
}

TEST(HookFiles, TheHostTakesTheConfigurationFolderFromXdgConfigHome) {
    {
        testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/me/config");
        // configHome is taken from XDG_CONFIG_HOME as given; with the variable unset it is
        // nullopt, not a default folder.
        EXPECT_EQ(HookHost::current().configHome, "/srv/me/config");
    }
    testing::ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(HookHost::current().configHome, std::nullopt);
}

TEST(HookTypes, QuotesTheToolPathOnlyWhenNeeded) {
    // Paths made only of letters, digits, slashes, dots, underscores and hyphens stay bare.
    // Others, including an empty path, are single-quoted, and each inner single quote becomes '\''
    // (close the quote, an escaped quote, reopen).
    const std::pair<std::string, std::string> rows[] = {
        {"/usr/local/bin/velantrix", "/usr/local/bin/velantrix"},
        {"/opt/v_1.2-x/velantrix", "/opt/v_1.2-x/velantrix"},
        {"/Users/me/My Tools/velantrix", "'/Users/me/My Tools/velantrix'"},
        {"/Users/o'neil/velantrix", "'/Users/o'\\''neil/velantrix'"},
        {"/opt/$x/velantrix", "'/opt/$x/velantrix'"},
        {"", "''"},
    };
    for (const auto& [path, quoted] : rows)
        EXPECT_EQ(shellQuotedCLIPath(path), quoted);
}

TEST(HookTypes, InstallStateUsesItsRawTextsAndRejectsOthers) {
    // HookInstallState goes to and from JSON as its enumerator name. Other spellings, a trailing
    // space or a number throw.
    EXPECT_EQ(Json(HookInstallState::modifiedExternally), Json("modifiedExternally"));
    EXPECT_EQ(Json("modifiedExternally").get<HookInstallState>(),
              HookInstallState::modifiedExternally);
    for (const char* bad : {"modified", "ModifiedExternally", "installed "})
        EXPECT_THROW((void)Json(bad).get<HookInstallState>(), std::exception) << bad;
    EXPECT_THROW((void)Json(1).get<HookInstallState>(), std::exception);
}

TEST(HookTypes, SkipReasonsDescribeThemselves) {
    // The description names the path and what is wrong, then says what to do; a detail argument
    // replaces the default wording about invalid JSON.
    EXPECT_EQ(HookSkipReason::configUnreadable("/h/.claude/settings.json").errorDescription(),
              "/h/.claude/settings.json exists but isn't valid JSON \u2014 fix or remove it, then "
              "retry.");
    EXPECT_EQ(HookSkipReason::configUnreadable("/h/.claude/settings.json", FileObstacle::none,
                                               "not a JSON object but an array")
                  .errorDescription(),
              "/h/.claude/settings.json is not a JSON object but an array \u2014 fix or remove it, "
              "then retry.");
    EXPECT_EQ(HookSkipReason::notInstalled().errorDescription(),
              "The agent isn't installed on this system.");
    // unsupportedHere passes its text through unchanged as what().
    EXPECT_STREQ(HookSkipReason::unsupportedHere("no").what(), "no");
}

}  // namespace
}  // namespace velantrix
