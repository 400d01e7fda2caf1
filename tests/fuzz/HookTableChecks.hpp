#pragma once

// The properties every edit of an agent's JSON hook table keeps, for the harnesses of the three
// table shapes: every key outside "hooks" stays as it was, every event the edit does not write
// stays as it was, and in the events it writes every entry that is not this system's stays, in
// its order. Header only: each harness is one program.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/hooks/HookTypes.hpp"
#include "shared/model/Json.hpp"
#include "tests/fuzz/FuzzSupport.hpp"

namespace velantrix::fuzz {

using json::Json;

// Appends to `kept` what of one list element is someone else's.
using ForeignParts = std::function<void(const Json& element, Json& kept)>;

inline Json foreignEntries(const Json* list, const ForeignParts& parts) {
    Json kept = Json::array();
    if (list != nullptr && list->is_array())
        for (const Json& element : *list)
            parts(element, kept);
    return kept;
}

// A group of handlers as someone else sees it: with its foreign handlers alone, kept only while
// it has any.
inline void keepForeignHandlers(const Json& group, bool (*own)(const Json&), Json& kept) {
    Json foreign = Json::array();
    for (const Json& handler : group.at("hooks"))
        if (!own(handler))
            foreign.push_back(handler);
    if (foreign.empty())
        return;
    Json copy = group;
    copy["hooks"] = std::move(foreign);
    kept.push_back(std::move(copy));
}

inline const Json* member(const Json& object, const std::string& key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// `after` is the document an edit wrote from `before`; `written` the events the edit may write.
inline void checkForeignKept(const Json& before, const Json& after,
                             const std::set<std::string>& written, const ForeignParts& parts,
                             std::string_view step) {
    const std::string where(step);
    check(after.is_object(), "the edited file holds an object", where);
    for (const auto& [key, value] : before.items())
        if (key != "hooks")
            check(after.contains(key) && after.at(key) == value,
                  "a key outside the hook table is kept", where + ": " + key);
    for (const auto& [key, value] : after.items())
        if (key != "hooks")
            check(before.contains(key), "no key is added outside the hook table",
                  where + ": " + key);

    const Json* beforeHooks = member(before, "hooks");
    if (beforeHooks == nullptr || !beforeHooks->is_object())
        return;  // a hook table that is not an object is not a table to keep
    const Json* afterHooks = member(after, "hooks");
    check(afterHooks != nullptr && afterHooks->is_object(), "the hook table stays an object",
          where);
    for (const auto& [event, value] : beforeHooks->items()) {
        const Json* now = member(*afterHooks, event);
        if (!written.contains(event) || !value.is_array()) {
            // Events the edit does not write keep their value, apart from this system's entries.
            if (value.is_array())
                check(foreignEntries(now, parts) == foreignEntries(&value, parts),
                      "another event's foreign entries are kept", where + ": " + event);
            else if (!written.contains(event))
                check(now != nullptr && *now == value, "another event's value is kept",
                      where + ": " + event);
            continue;
        }
        const Json kept = foreignEntries(now, parts);
        const Json wanted = foreignEntries(&value, parts);
        check(kept == wanted, "foreign entries of a written event are kept in order",
              where + ": " + event + "\nwanted: " + json::dump(wanted) +
                  "\nkept: " + json::dump(kept));
    }
}

// The document in the file, which must be strict JSON.
inline Json documentAt(const std::string& path, std::string_view step) {
    const auto bytes = readFile(path);
    check(bytes.has_value(), "the edited file is there", step);
    const auto document = json::tryParse(*bytes);
    check(document.has_value(), "the edited file is JSON", *bytes);
    return *document;
}

// Runs one edit; true when it went ahead. A refused file must have been refused as unreadable
// and be left untouched; nothing else may escape.
template <typename Edit>
bool editRuns(Edit edit, const std::string& path, bool readable, std::string_view step) {
    const auto bytes = readFile(path);
    try {
        edit();
    } catch (const HookSkipReason& reason) {
        check(reason.kind() == HookSkipReason::Kind::configUnreadable && !readable,
              "only an unreadable file is refused", reason.errorDescription());
        check(readFile(path) == bytes, "a refused file is left as it was", step);
        return false;
    } catch (const std::exception& e) {
        fail("an edit throws nothing but its skip reasons", std::string(step) + ": " + e.what());
    }
    check(readable, "an unreadable file is refused", step);
    return true;
}

// The tool paths a hook command may name: plain, and ones that need quoting.
inline std::string cliPathFor(std::uint8_t choice) {
    switch (choice % 3) {
        case 0:
            return "/usr/local/bin/velantrix";
        case 1:
            return "/home/u/My Tools/velantrix";
        default:
            return "/opt/it's/velantrix";
    }
}

inline HookContext contextFor(std::uint8_t choice) {
    HookContext context;
    context.cliPath = cliPathFor(choice);
    context.homeRoot = scratchFolder() + "/home";
    context.host.processHome = context.homeRoot;
    return context;
}

// Install, install again, uninstall of one shape on the file's bytes, checking after each step
// that nothing foreign was lost and that the state reads as the step left it.
template <typename Shape>
void checkShapeEdits(const Shape& shape, std::string_view bytes, std::set<std::string> written,
                     const ForeignParts& parts) {
    writeFile(shape.configPath, bytes);
    const auto parsed = json::tryParse(bytes);
    const bool readable = parsed && parsed->is_object();
    if (!editRuns([&] { shape.install(false); }, shape.configPath, readable, "install")) {
        check(shape.installState() == HookInstallState::configUnreadable,
              "an unreadable file reads as unreadable");
        return;
    }
    const Json& before = *parsed;
    const Json installed = documentAt(shape.configPath, "install");
    checkForeignKept(before, installed, written, parts, "install");
    check(shape.installState() == HookInstallState::installed, "an install reads as installed",
          json::dump(installed));

    HookInstallResult again;
    editRuns([&] { again = shape.install(false); }, shape.configPath, true, "second install");
    check(again.diff == "(unchanged)", "a second install changes nothing", again.diff);

    editRuns([&] { shape.uninstall(false); }, shape.configPath, true, "uninstall");
    const Json removed = documentAt(shape.configPath, "uninstall");
    std::set<std::string> everyEvent;
    if (const Json* hooks = member(before, "hooks"); hooks != nullptr && hooks->is_object())
        for (const auto& [event, value] : hooks->items())
            everyEvent.insert(event);
    checkForeignKept(before, removed, everyEvent, parts, "uninstall");
    check(shape.installState() == HookInstallState::notInstalled,
          "an uninstall reads as not installed", json::dump(removed));
}

}  // namespace velantrix::fuzz
