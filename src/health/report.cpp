#include "health/report.h"

#include "health/records.h"
#include "sanitize/sanitize.h"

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
    return ToolReport(ToolReport::Ask{std::string(text)});
}

void redact_report(ToolReport& report, std::optional<std::string_view> secret) {
    auto redact = [&](std::string& text) { text = sanitize(text, secret); };
    auto redact_record = [&](auto& record) {
        if (record) json::for_each_text(*record, redact);
    };
    if (auto* inspect = std::get_if<ToolReport::Inspect>(&report.value)) redact_record(inspect->context);
    if (auto* indexes = std::get_if<ToolReport::Indexes>(&report.value)) redact_record(indexes->report);
    if (auto* why = std::get_if<ToolReport::Why>(&report.value)) redact_record(why->report);
    if (auto* ask = std::get_if<ToolReport::Ask>(&report.value)) redact(ask->answer);
}

}  // namespace kv
