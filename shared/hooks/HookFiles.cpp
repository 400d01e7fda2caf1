/*
 * Implements the shared file layer for hook mechanisms. Each JSON document is read into a
 * JsonFileRead that records whether the file was absent, unreadable or an object, and that record
 * drives every later step. An edit runs readJSONForEdit, then changes a copy of the document, then
 * calls finishJSONEdit. That last step diffs against what was read and, unless dry run, writes
 * through writeJSONObject with the object read as the content the file must still hold. Text files
 * take a parallel path through readTextForEdit, splitLines, joinLines and writeString. This
 * system's own entries are recognised by substring tests on commands or by a boolean marker.
 */
#include "shared/hooks/HookFiles.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/FileSystem.hpp"
#include "shared/model/Json.hpp"
#include "shared/model/Text.hpp"

namespace velantrix::hookfiles {

namespace fs = std::filesystem;

// Folders are tried in the order pushed, so the first match wins. An unset PATH is searched as an
// empty value, which gives no folders, so only the extra folders and ~/.local/bin are tried.
bool isExecutableOnPath(std::string_view name, const HookHost& host) {
    std::vector<std::string> folders = searchPathFolders(host.searchPath.value_or(""));
    for (const auto& extra : host.extraProgramFolders)
        folders.push_back(extra);
    folders.push_back(host.processHome + "/.local/bin");
    for (const auto& folder : folders)
        if (isExecutableFile(folder + "/" + std::string(name)))
            return true;
    return false;
}

// The error_code overload turns any failure to inspect the path, such as a denied parent folder,
// into false instead of throwing, so such a path reads as absent.
bool fileExists(const std::string& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// An unreadable read would return its default empty object here, so callers throw on unreadable
// reads first, as readJSONForEdit does, before using this as an expectation.
std::optional<Json> JsonFileRead::asExpected() const {
    if (status == Status::absent)
        return std::nullopt;
    return object;
}

// Status becomes unreadable before any read, so every early return after that point reports
// unreadable, and only a parsed object reaches the final status. A file holding [1] is unreadable
// with notAnObject filled. A parse failure leaves both obstacle and notAnObject at their defaults.
JsonFileRead readJSONObject(const std::string& path) {
    JsonFileRead result;
    if (!fileExists(path))
        return result;
    result.status = JsonFileRead::Status::unreadable;
    const auto bytes = readWholeFile(path);
    if (!bytes) {
        result.obstacle = fileObstacle(path);
        return result;
    }
    auto parsed = json::tryParse(*bytes);
    if (!parsed)
        return result;
    if (!parsed->is_object()) {
        result.notAnObject = json::notAnObject(*parsed);
        return result;
    }
    result.status = JsonFileRead::Status::object;
    result.object = std::move(*parsed);
    return result;
}

// A failed status call and a folder both give none, and so does a size that cannot be read,
// leaving the caller to describe the content as unusable.
FileObstacle fileObstacle(const std::string& path) {
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error || fs::is_directory(status))
        return FileObstacle::none;
    if (!fs::is_regular_file(status))
        return FileObstacle::notARegularFile;
    const auto size = fs::file_size(path, error);
    return !error && size > kMaxFileBytes ? FileObstacle::tooLarge : FileObstacle::none;
}

// Equality is judged on the serialized text, so the verdict matches the bytes a write would
// produce.
std::string jsonDiff(const Json& before, const Json& after) {
    // Each side exactly as writeJSONObject writes it: what a dry run shows is what gets written.
    const std::string left = json::dumpPretty(before);
    const std::string right = json::dumpPretty(after);
    if (left == right)
        return "(unchanged)";
    return "BEFORE:\n" + left + "\n---\nAFTER:\n" + right;
}

// A bare file name has an empty parent, meaning the current folder, so nothing is created.
void createParentDirectory(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    if (parent.empty())
        return;
    fs::create_directories(parent);
}

void writeJSONObject(const Json& object, const std::string& path,
                     const std::optional<Json>& expecting) {
    // With no expectation the file must still be absent. With one, it must still read as an equal
    // object, so a file that turned unreadable also counts as modified.
    auto checkUnchanged = [&] {
        const JsonFileRead now = readJSONObject(path);
        const bool unchanged =
            expecting ? (now.status == JsonFileRead::Status::object && now.object == *expecting)
                      : now.isAbsent();
        if (!unchanged)
            throw HookSkipReason::concurrentModification(path);
    };
    // Checked before anything is written, and again once the new bytes are on disk, right
    // before they replace the file: the window for an agent's own write stays as small as the
    // rename allows.
    checkUnchanged();
    writeFileAtomically(path, json::dumpPretty(object), checkUnchanged);
}

JsonFileRead readJSONForEdit(const std::string& path) {
    JsonFileRead read = readJSONObject(path);
    if (read.isUnreadable())
        throw HookSkipReason::configUnreadable(path, read.obstacle, read.notAnObject);
    return read;
}

// An empty document is treated like an absent one, so no key lookup is made on it.
const Json* objectIn(const JsonFileRead& read, std::string_view key) {
    if (read.isAbsent() || read.object.empty())
        return nullptr;
    auto it = read.object.find(key);
    if (it == read.object.end() || !it->is_object())
        return nullptr;
    return &*it;
}

std::string finishJSONEdit(const std::string& path, const JsonFileRead& read, const Json& edited,
                           bool dryRun, bool createFolder) {
    // For an absent file read.object is the default empty object, so the diff shows {} as BEFORE.
    std::string diff = jsonDiff(read.object, edited);
    if (!dryRun) {
        if (createFolder)
            createParentDirectory(path);
        writeJSONObject(edited, path, read.asExpected());
    }
    return diff;
}

std::string installIntoHookTable(const std::string& path, bool dryRun, const HookTableEdit& edit,
                                 const Json& absentDocument) {
    const auto read = readJSONForEdit(path);
    // The edit works on a copy, leaving read.object untouched for the diff and the expectation.
    // For example, a missing file with absentDocument {"version":1} yields BEFORE {} and AFTER
    // {"hooks":{...},"version":1}.
    Json document = read.isAbsent() ? absentDocument : read.object;
    Json hooks = objectAtOrEmpty(document, "hooks");
    edit(hooks);
    document["hooks"] = std::move(hooks);
    return finishJSONEdit(path, read, document, dryRun, /*createFolder=*/true);
}

HookInstallResult cleanHookTable(const std::string& path, bool dryRun, const std::string& summary,
                                 const HookTableEdit& clean) {
    const auto read = readJSONForEdit(path);
    const Json* table = objectIn(read, "hooks");
    if (!table)
        return {"nothing to remove", "(unchanged)"};
    // clean receives a copy so the result can be compared with the original table.
    Json hooks = *table;
    clean(hooks);
    // A table without entries of ours is left as it is, not written back in this system's format.
    if (hooks == *table)
        return {"nothing to remove", "(unchanged)"};
    Json document = read.object;
    document["hooks"] = std::move(hooks);
    return {summary, finishJSONEdit(path, read, document, dryRun, /*createFolder=*/false)};
}

std::variant<Json, HookInstallState> hookTableForState(const std::string& path) {
    const auto read = readJSONObject(path);
    // The document checks come first, so an unreadable file answers configUnreadable rather than
    // notInstalled.
    if (const auto early = stateWithoutDocument(read))
        return *early;
    if (const Json* table = objectIn(read, "hooks"))
        return *table;
    return HookInstallState::notInstalled;
}

std::optional<HookInstallState> stateWithoutDocument(const JsonFileRead& read) {
    if (read.isAbsent())
        return HookInstallState::notInstalled;
    if (read.isUnreadable())
        return HookInstallState::configUnreadable;
    return std::nullopt;
}

void writeAtomicallyKeepingPermissions(std::string_view bytes, const std::string& path) {
    // Permission keeping and symbolic-link handling rest entirely on writeFileAtomically.
    writeFileAtomically(path, bytes);
}

void writeString(std::string_view text, const std::string& path) {
    writeAtomicallyKeepingPermissions(text, path);
}

std::optional<std::string> readUTF8Text(const std::string& path) {
    auto bytes = readWholeFile(path);
    // A failed read and invalid UTF-8 give the same empty result; readTextForEdit tells them apart
    // through fileObstacle.
    if (!bytes || !text::isValidUtf8(*bytes))
        return std::nullopt;
    return bytes;
}

std::string readTextForEdit(const std::string& path) {
    if (!fileExists(path))
        return {};
    auto text = readUTF8Text(path);
    // When describeFileObstacle has no description, as for invalid UTF-8, the generic message is
    // used.
    if (!text)
        throw std::runtime_error(
            describeFileObstacle(path, fileObstacle(path))
                .value_or(path +
                          " exists but can't be read as UTF-8 text \u2014 fix it, then retry."));
    return *text;
}

bool isOwnHookCommand(const std::optional<std::string_view>& command) {
    if (!command)
        return false;
    const std::string_view text = *command;
    auto has = [&](std::string_view part) { return text.find(part) != std::string_view::npos; };
    // Matching is by substring anywhere, so "'/opt/velantrix/bin/velantrix' acquire --tool hermes"
    // matches. The leading space keeps a word like "prerelease" from counting as " release".
    return has("velantrix") && has("--tool") &&
           (has(" acquire") || has(" release") || has(" hold"));
}

bool isOwnHookCommand(const Json* command) {
    if (command == nullptr || !command->is_string())
        return false;
    return isOwnHookCommand(
        std::optional<std::string_view>(command->get_ref<const std::string&>()));
}

bool isOwnHandler(const Json& handler) {
    if (!handler.is_object())
        return false;
    // A marker that is false or not a boolean decides nothing, and the command is still checked.
    if (auto marker = handler.find("_velantrix");
        marker != handler.end() && marker->is_boolean() && marker->get<bool>())
        return true;
    auto command = handler.find("command");
    return command != handler.end() && isOwnHookCommand(&*command);
}

std::optional<std::string> stringAt(const Json& object, std::string_view key) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

const Json* listAt(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() || !it->is_array() ? nullptr : &*it;
}

Json* listAt(Json& object, std::string_view key) {
    // Reuses the const lookup; the pointer it returns points into object, which this overload
    // received as mutable.
    return const_cast<Json*>(listAt(std::as_const(object), key));
}

Json& listForEdit(Json& object, std::string_view key) {
    // operator[] adds a missing key as null, which the check then replaces with an empty array. An
    // existing value of another kind, such as a string, is discarded.
    Json& value = object[std::string(key)];
    if (!value.is_array())
        value = Json::array();
    return value;
}

Json objectAtOrEmpty(const Json& object, std::string_view key) {
    if (object.is_object()) {
        auto it = object.find(key);
        // Returns a copy, so changes to the result reach the document only when put back, as
        // installIntoHookTable does.
        if (it != object.end() && it->is_object())
            return *it;
    }
    return Json::object();
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const auto feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
            // The text after the last feed is always kept, so "a\nb\n" gives "a", "b", "" and
            // joinLines restores the final feed exactly.
            lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, feed - start));
        start = feed + 1;
    }
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += lines[i];
    }
    return out;
}

std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    // The view points into text, so it lives only as long as the text does. "  x\t" gives "x", and
    // an all-blank text gives an empty view.
    return text.substr(first, last - first + 1);
}

}  // namespace velantrix::hookfiles
