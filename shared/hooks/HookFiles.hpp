#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ProgramSearch.hpp"
#include "shared/hooks/HookTypes.hpp"

// The file layer every hook mechanism shares: finding programs, strict JSON reading, the diff,
// the concurrent-modification test, careful writes, and the test for this system's own hook
// commands.
namespace velantrix::hookfiles {

using Json = nlohmann::json;

// The folders of a PATH value, in order: empty pieces dropped, duplicates kept.
using ::velantrix::searchPathFolders;

// An executable of that name in a folder of the host's PATH (empty pieces dropped, order and
// duplicates kept), then its extra program folders, then processHome + "/.local/bin".
bool isExecutableOnPath(std::string_view name, const HookHost& host);

// Existence as a file or folder (symbolic links followed).
bool fileExists(const std::string& path);

struct JsonFileRead {
    enum class Status { absent, unreadable, object };
    Status status = Status::absent;
    Json object = Json::object();
    // Of an unreadable file: what kept it from being read, when not its content.
    FileObstacle obstacle = FileObstacle::none;
    // Of an unreadable file that holds valid JSON other than an object: what it holds instead
    // ("not a JSON object but an array"); empty otherwise.
    std::string notAnObject;

    bool isAbsent() const { return status == Status::absent; }
    bool isUnreadable() const { return status == Status::unreadable; }
    // The object as read, or none when the file was absent (what a write must still find).
    std::optional<Json> asExpected() const;
};

// Absent when nothing is there; unreadable when the file cannot be read (a folder, no
// permission, no regular file, beyond kMaxFileBytes), is not strict JSON (no comments, no
// trailing commas) or is not an object at the top (what it is then said in notAnObject).
JsonFileRead readJSONObject(const std::string& path);

// What keeps the existing file at path from being read, besides its content. A folder has none
// here: it is reported as a file whose content is unusable.
FileObstacle fileObstacle(const std::string& path);

// "(unchanged)", or "BEFORE:\n<before>\n---\nAFTER:\n<after>", each side in the bytes that
// writeJSONObject writes for it.
std::string jsonDiff(const Json& before, const Json& after);

// Creates the folder of path with every missing parent; throws std::filesystem::filesystem_error.
void createParentDirectory(const std::string& path);

// Re-reads the file and writes the object only when the file is still what the edit started
// from (`expecting`: the object read, or none for a file that was absent); otherwise throws
// HookSkipReason::concurrentModification(path). The object is written pretty-printed with sorted
// keys, "/" unescaped and no final line feed.
void writeJSONObject(const Json& object, const std::string& path,
                     const std::optional<Json>& expecting);

// The three steps every JSON mechanism's install and uninstall share. First the read: an
// unreadable file throws HookSkipReason::configUnreadable(path); an absent one reads as an empty
// object.
JsonFileRead readJSONForEdit(const std::string& path);
// The object under key of a document read, or none when the file was absent, its document is
// empty or key holds no object (an uninstall then has nothing to remove, a state nothing to see).
const Json* objectIn(const JsonFileRead& read, std::string_view key);
// Last, the diff of the edited document against the one read (an empty object when the file was
// absent), returned; unless dry run, the write with the concurrent-modification test, after
// creating the file's folder when `createFolder` (installs do, uninstalls never).
std::string finishJSONEdit(const std::string& path, const JsonFileRead& read, const Json& edited,
                           bool dryRun, bool createFolder);

// The mechanisms whose entries live in the document's "hooks" object. Install: the file read for
// an edit (`absentDocument` stands in for a missing file), "hooks" taken as an object (empty when
// missing or not one), changed by `edit`, put back, the edit finished with the folder created;
// returns the diff.
using HookTableEdit = std::function<void(Json& hooks)>;
std::string installIntoHookTable(const std::string& path, bool dryRun, const HookTableEdit& edit,
                                 const Json& absentDocument = Json::object());
// Uninstall: "nothing to remove" with "(unchanged)", and no write, when there is no "hooks"
// object to clean or `clean` leaves it as it was; otherwise `clean` changes it (it stays, even
// when emptied) and the result is `summary` with the diff.
HookInstallResult cleanHookTable(const std::string& path, bool dryRun, const std::string& summary,
                                 const HookTableEdit& clean);

// State: the file's "hooks" object, or the answer when there is none to look at (absent file,
// empty document or no "hooks" object: notInstalled; unreadable file: configUnreadable).
std::variant<Json, HookInstallState> hookTableForState(const std::string& path);

// What a mechanism's state answers before looking inside the file: notInstalled for an absent
// file, configUnreadable for an unreadable one, none when there is an object to look at.
std::optional<HookInstallState> stateWithoutDocument(const JsonFileRead& read);

// Atomic replacement of the file (of its target when path is a symbolic link), keeping its
// permission bits; throws std::system_error.
void writeAtomicallyKeepingPermissions(std::string_view bytes, const std::string& path);
void writeString(std::string_view text, const std::string& path);

// The whole file, when it exists, can be read and is valid UTF-8.
std::optional<std::string> readUTF8Text(const std::string& path);
// A text file about to be edited: empty when absent. A file that is there but cannot be read as
// UTF-8 text throws std::runtime_error, so that it is never replaced as if it were empty.
std::string readTextForEdit(const std::string& path);

// A command this system wrote: it names "velantrix", passes "--tool", and runs one of the verbs
// " acquire", " release" or " hold".
bool isOwnHookCommand(const std::optional<std::string_view>& command);
bool isOwnHookCommand(const Json* command);
// A hook handler this system wrote: the "_velantrix" marker is true, or its command is own.
bool isOwnHandler(const Json& handler);

// The text at key when the object has one there.
std::optional<std::string> stringAt(const Json& object, std::string_view key);
// The array at key when the object has one there, whatever its elements are: a list in another
// program's file may hold entries of any kind, and every one that is not this system's stays.
const Json* listAt(const Json& object, std::string_view key);
Json* listAt(Json& object, std::string_view key);
// The array at key of an object about to be edited, put there empty when the key is missing or
// holds something else.
Json& listForEdit(Json& object, std::string_view key);
// The object at key when it is one, else an empty object.
Json objectAtOrEmpty(const Json& object, std::string_view key);

// Lines split at every line feed (a text without one is one line; an empty text is one empty
// line) and joined back.
std::vector<std::string> splitLines(std::string_view text);
std::string joinLines(const std::vector<std::string>& lines);
// Blanks and tabs removed from both ends.
std::string_view trimBlanks(std::string_view text);

}  // namespace velantrix::hookfiles
