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
    return ToolReport(ToolReport::Ask{std::string(text)});
}

namespace {

class ReportTexts final : public json::TextKeeper {
public:
    explicit ReportTexts(const Redactor& redact) : redact_(redact) {}
    std::size_t window() const override { return kReportTextWindow; }
    void keep(std::string_view text, bool whole, std::string& out) override {
        out = kept_report_text(text, whole, redact_);
    }

private:
    const Redactor& redact_;
};

template <class T, class Wrap>
std::expected<ToolReport, TaskError> read_kept(std::string_view text, std::string_view label, ReportTexts& keeper,
                                               Wrap wrap) {
    auto r = json::read_document<T>(text, &keeper);
    if (!r) return std::unexpected(tool_document_error(label, r.error().full()));
    return ToolReport(wrap(std::make_unique<T>(std::move(*r))));
}

}  // namespace

std::string kept_report_text(std::string_view text, bool whole, const Redactor& redact) {
    // A window that is not the whole text is at least one byte short of it.
    return outside_text(text, whole ? text.size() : text.size() + 1, kReportTextCap, redact);
}

std::expected<ToolReport, TaskError> read_tool_report(const HealthCommand& command, std::string_view text,
                                                      std::optional<std::string_view> secret) {
    const Redactor redact(session_secrets(), secret);
    ReportTexts keeper(redact);
    if (command.is<HealthCommand::MonitorInspect>() || command.is<HealthCommand::Inspect>() ||
        command.is<HealthCommand::SchemaInspect>())
        return read_kept<Context>(text, "inspect context", keeper,
                                  [](auto p) { return ToolReport::Inspect{std::move(p)}; });
    if (command.is<HealthCommand::Indexes>())
        return read_kept<IndexesReport>(text, "indexes report", keeper,
                                        [](auto p) { return ToolReport::Indexes{std::move(p)}; });
    if (command.is<HealthCommand::Why>())
        return read_kept<WhyReport>(text, "why report", keeper, [](auto p) { return ToolReport::Why{std::move(p)}; });
    return ToolReport(
        ToolReport::Ask{outside_text(text.substr(0, kReportTextWindow), text.size(), kReportTextCap, redact)});
}

}  // namespace kv
