#include "health/report.h"

#include "health/records.h"
#include "sanitize/sanitize.h"
#include "util/utf8.h"

namespace kv {

TaskError tool_document_error(std::string_view label, std::string_view reader_error) {
    return task_error(TaskErrorKind::UnexpectedOutput,
                      std::string(label) + ": " + std::string(reader_error) + " (is ruvok older than the terminal?)");
}

std::expected<Context, TaskError> parse_inspect_context(std::string_view text) {
    auto r = json::read_document<Context>(text);
    if (!r) return std::unexpected(tool_document_error("inspect context", r.error().full()));
    return std::move(*r);
}

std::expected<ToolReport, TaskError> parse_tool_report(const HealthCommand& command, std::string_view text) {
    if (command.is<HealthCommand::MonitorInspect>() || command.is<HealthCommand::Inspect>() ||
        command.is<HealthCommand::SchemaInspect>()) {
        auto c = parse_inspect_context(text);
        if (!c) return std::unexpected(std::move(c.error()));
        return ToolReport(ToolReport::Inspect{std::make_unique<Context>(std::move(*c))});
    }
    if (command.is<HealthCommand::Indexes>()) {
        auto r = json::read_document<IndexesReport>(text);
        if (!r) return std::unexpected(tool_document_error("indexes report", r.error().full()));
        return ToolReport(ToolReport::Indexes{std::make_unique<IndexesReport>(std::move(*r))});
    }
    if (command.is<HealthCommand::Why>()) {
        auto r = json::read_document<WhyReport>(text);
        if (!r) return std::unexpected(tool_document_error("why report", r.error().full()));
        return ToolReport(ToolReport::Why{std::make_unique<WhyReport>(std::move(*r))});
    }
    return ToolReport(ToolReport::Ask{OutsideText::read(text)});
}

namespace {

template <class T, class Wrap>
std::expected<ToolReport, TaskError> read_stored(std::string_view text, std::string_view label, Wrap wrap) {
    // Every text of a report came from the tool: held as outside text, or as
    // an outside key where the logic matches it, each within the bound.
    static_assert(!json::can_hold<std::string, T>(), "a report's texts are outside text, never plain strings");
    auto r = json::read_document<T>(text, kReportTextCap);
    if (!r) return std::unexpected(tool_document_error(label, r.error().full()));
    return ToolReport(wrap(std::make_unique<T>(std::move(*r))));
}

}  // namespace

std::expected<ToolReport, TaskError> read_tool_report(const HealthCommand& command, std::string_view text,
                                                      std::optional<std::string_view> secret) {
    // Learned rather than attached to each text: the session knows the
    // string already when it is a configured database's (learning it again
    // changes nothing), and otherwise it is one more string to hide, found
    // by the one matcher every text is shown through.
    if (secret) session_secrets().learn(*secret);
    if (command.is<HealthCommand::MonitorInspect>() || command.is<HealthCommand::Inspect>() ||
        command.is<HealthCommand::SchemaInspect>())
        return read_stored<Context>(text, "inspect context", [](auto p) { return ToolReport::Inspect{std::move(p)}; });
    if (command.is<HealthCommand::Indexes>())
        return read_stored<IndexesReport>(text, "indexes report",
                                          [](auto p) { return ToolReport::Indexes{std::move(p)}; });
    if (command.is<HealthCommand::Why>())
        return read_stored<WhyReport>(text, "why report", [](auto p) { return ToolReport::Why{std::move(p)}; });
    return ToolReport(ToolReport::Ask{OutsideText::read(text, kReportTextCap)});
}

}  // namespace kv
