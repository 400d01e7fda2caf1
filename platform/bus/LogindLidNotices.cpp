/*
 * Decides whether logind announces LidClosed changes, by plain text search in its introspection
 * XML, and builds a PropertyNotices watcher that runs this test as its check. element cuts out a
 * named tag, emitsChangedSignal pulls out an annotation's value and announced maps that value to
 * yes or no. announcesLidChanges prefers the property's own annotation and otherwise uses one on
 * the whole interface. make's check calls Introspect asynchronously and answers with empty text
 * for yes or with a reason for no.
 */
#include "platform/bus/LogindLidNotices.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/bus/AsyncCall.hpp"
#include "platform/bus/BusHandles.hpp"
#include "platform/bus/PropertyNotices.hpp"

namespace velantrix {
namespace {

// The element of `kind` whose name attribute is `name`, up to its end ("/>" or the closing
// tag); empty when there is none.
std::string_view element(std::string_view text, std::string_view kind, std::string_view name) {
    // Matching is exact text: the name attribute must come first and be in double quotes. For
    // example, kind "property" and name "LidClosed" look for `<property name="LidClosed"`, with
    // the closing quote included, so a longer name does not match.
    const std::string open = "<" + std::string(kind) + " name=\"" + std::string(name) + "\"";
    const std::size_t start = text.find(open);
    if (start == std::string_view::npos)
        return {};
    const std::size_t tagEnd = text.find('>', start);
    if (tagEnd == std::string_view::npos)
        return {};
    // tagEnd lies past the whole opening text, so tagEnd - 1 is in range; a self-closing tag such
    // as `<property name="LidClosed" type="b"/>` is returned alone.
    if (text[tagEnd - 1] == '/')
        return text.substr(start, tagEnd + 1 - start);
    const std::string close = "</" + std::string(kind) + ">";
    // The first closing tag of the same kind ends the element, so the element is assumed not to
    // contain another element of its kind.
    const std::size_t end = text.find(close, tagEnd);
    if (end == std::string_view::npos)
        return {};
    return text.substr(start, end + close.size() - start);
}

// The value of the first EmitsChangedSignal annotation in `text`; empty when there is none.
std::string_view emitsChangedSignal(std::string_view text) {
    constexpr std::string_view annotation =
        "<annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"";
    const std::size_t at = text.find(annotation);
    if (at == std::string_view::npos)
        return {};
    // The value starts right after the opening quote and runs to the next quote.
    const std::size_t start = at + annotation.size();
    const std::size_t end = text.find('"', start);
    if (end == std::string_view::npos)
        return {};
    return text.substr(start, end - start);
}

bool announced(std::string_view value) {
    // An empty view stands both for a missing annotation, whose D-Bus default is true, and for an
    // empty value. "const" and "false" give false.
    return value.empty() || value == "true" || value == "invalidates";
}

}  // namespace

bool LogindLidNotices::announcesLidChanges(std::string_view introspection) {
    // An oversized description is rejected before any scanning.
    if (introspection.size() > maxDescriptionBytes)
        return false;
    // When the interface is missing, manager is empty, the property search finds nothing and the
    // answer is false.
    const std::string_view manager = element(introspection, "interface", kLogindManager);
    const std::string_view property = element(manager, "property", "LidClosed");
    if (property.empty())
        return false;
    // The property's own annotation overrides the one on the interface.
    if (const std::string_view own = emitsChangedSignal(property); !own.empty())
        return announced(own);
    // An annotation for the whole interface stands before its first member.
    std::size_t firstMember = manager.size();
    // find gives npos for a member kind that is absent, so min keeps the smaller real position.
    // The interface's own `<interface` tag does not match any of the three prefixes.
    for (const char* member : {"<method", "<signal", "<property"})
        firstMember = std::min(firstMember, manager.find(member));
    // With no annotation before the first member, the empty value counts as announced.
    return announced(emitsChangedSignal(manager.substr(0, firstMember)));
}

std::unique_ptr<LidNotices> LogindLidNotices::make(std::shared_ptr<SystemBusConnection> bus,
                                                   std::chrono::milliseconds callTimeout) {
    PropertyNotices::Source source{"logind", kLogindService, kLogindPath, kLogindManager,
                                   "LidClosed"};
    // The check runs with the connection on which the subscription was acknowledged, and answers
    // with an empty string when notices will come.
    auto check = [callTimeout](sd_bus* connection, std::function<void(std::string)> answer) {
        callMethodAsync(
            connection, kLogindService, kLogindPath, "org.freedesktop.DBus.Introspectable",
            "Introspect", nullptr, callTimeout, [answer](const CallOutcome& outcome) {
                // With no reply, the answer carries the call's error text as the reason.
                if (!outcome.reply) {
                    answer("logind did not describe itself (" + outcome.text + ")");
                    return;
                }
                const char* xml = nullptr;
                if (sd_bus_message_read(outcome.reply, "s", &xml) < 0) {
                    answer("logind's description did not read");
                    return;
                }
                // strnlen stops one byte past the limit, so an oversized string is measured only
                // that far and then rejected by announcesLidChanges.
                const std::string_view text(xml, ::strnlen(xml, maxDescriptionBytes + 1));
                answer(announcesLidChanges(text)
                           ? ""
                           : "logind does not announce lid changes (systemd before 256)");
            });
    };
    // The watcher receives the bus, the signal source and the check; only its check is specific to
    // logind.
    return std::make_unique<PropertyNotices>(std::move(bus), std::move(source), std::move(check));
}

}  // namespace velantrix
