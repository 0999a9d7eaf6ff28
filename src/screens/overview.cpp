/*
 * Builds and draws one database's overview tab: a header with title and status, a grid of server
 * cards, and a lower area of health bars and attention findings. The card builders read an inspect
 * Context and return plain values (ServerCard, OverviewCard), which the drawing helpers turn into
 * styled lines. draw_overview_tab stacks the three areas vertically and stops after the header
 * while the database holds no context. Every server or finding text goes through shown() before it
 * is parsed or drawn. A missing or thin reading shows a dash and a hint-styled badge instead of a
 * number.
 */
#include "screens/overview.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "config/config.h"
#include "format/format.h"
#include "format/cut.h"
#include "health/score.h"
#include "sanitize/sanitize.h"
#include "screens/finding_looks.h"
#include "screens/looks.h"
#include "screens/line_parts.h"
#include "task_error/task_error.h"
#include "tui/layout.h"
#include "tui/widgets.h"

namespace kv::screens {
namespace {

using tui::Line;
using tui::Span;
using tui::Style;
namespace role = tui::role;

constexpr std::string_view kDash = "\xE2\x80\x94";  // —

// Checks every finding of the report for the given id, whatever its severity.
bool has_finding(const Context& c, std::string_view id) {
    return std::any_of(c.findings.begin(), c.findings.end(), [&](const Finding& f) { return f.id.is(id); });
}

// Scales a ratio to a percentage with one decimal and a "%" suffix, so 0.5 gives "50.0%".
std::string percent(double ratio) { return format_fixed(ratio * 100, 1) + "%"; }

// A card with no number: the value is a dash, the bar is empty, and measurable is false, so
// card_style gives it the hint style.
OverviewCard no_reading(std::string_view label, std::string badge) {
    return OverviewCard{std::string(kDash), std::move(badge), label, 0.0, false, CardLevel::NoReading};
}

// A measured card is "ok" at level Ok unless `flagged`; then it takes the caller's badge and
// level. Either way it is marked measurable.
OverviewCard measured(std::string_view label, std::string value, double fraction, bool flagged,
                      std::string flagged_badge, CardLevel flagged_level) {
    if (flagged) return OverviewCard{std::move(value), std::move(flagged_badge), label, fraction, true, flagged_level};
    return OverviewCard{std::move(value), "ok", label, fraction, true, CardLevel::Ok};
}

// Index sizes come from the tool as they are; a sum past the range stays at its edge.
std::int64_t saturating_sum(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // Overflow is only possible when both operands share a sign, so the sign of b tells which edge
    // the sum ran past.
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

Style card_style(const OverviewCard& card) {
    // A card that could not be measured stays in the hint style, whatever level it holds.
    if (!card.measurable) return role::hint;
    switch (card.level) {
        case CardLevel::Ok: return role::ok;
        case CardLevel::Watch: return role::warn;
        case CardLevel::Bad: return role::error.add(tui::Modifier::Bold);
        case CardLevel::NoReading: break;
    }
    return role::hint;
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Draws the label padded to 9 characters, then a 20-cell bar with one glyph per filled cell and
// another for the rest, then the value padded to 8 and the badge. The bar and the badge share the
// level's style.
Line card_line(const OverviewCard& card) {
    const Style style = card_style(card);
    const int filled = bar_cells(card.fraction);
    return Line{
        Span(" " + pad_chars(card.label, 9) + "  [", role::hint),
        Span(repeat("\xE2\x96\x88", filled) + repeat("\xE2\x96\x91", 20 - filled), style),
        Span("]  " + pad_chars(card.value, 8) + "  "),
        Span(card.badge, style),
    };
}

// Shows a dash when the database has never been checked.
std::string whole_seconds_ago(const std::optional<MonoTime>& then, MonoTime now) {
    return then ? format_ago(whole_seconds_since(*then, now)) : std::string(kDash);
}

Line title_line(const DatabaseState& db, std::int64_t width) {
    Line line{Span(db.profile.name, role::title)};
    if (auto badge = stage_badge(db.profile)) {
        line.spans.emplace_back("  ");
        line.spans.emplace_back(std::string(badge->label), badge->style);
    }
    // The hint at the end is 20 characters, so the filler right-aligns it. For width 80 with name
    // "main" and badge PROD (4 + 2 + 4 = 10 used), the filler is 80 - 30 = 50 spaces; when the
    // width is too small, no filler is added.
    std::int64_t used = 0;
    for (const auto& s : line.spans) used += chars(s.text);
    line.spans.emplace_back(spaces(width - (used + 20)));
    line.spans.emplace_back("r refresh   2 ruvok ", role::hint);
    return line;
}

std::string upper_provider(std::string_view provider) {
    // Empty when the provider is blank or "unknown", and the caller then drops the part. Only
    // ASCII letters are upper-cased, so other bytes pass through unchanged.
    std::string p(utf8::trim(provider));
    if (p.empty() || p == "unknown") return {};
    for (char& c : p)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return p;
}

Line status_line(const DatabaseState& db, MonoTime now) {
    // An unavailable database shows the task error if there is one, and otherwise the word
    // "unavailable", followed by the retry key.
    if (db.monitor == MonitorState::Unavailable) {
        std::string why = db.health_error ? fmt_task_error(*db.health_error) : std::string("unavailable");
        return Line{Span("\xE2\x97\x8B Unavailable", role::hint), Span(" \xC2\xB7 " + why + " \xC2\xB7 "),
                    Span("r retry", role::title)};
    }
    // Connected but not yet inspected: the status shows only the checking state.
    if (!db.context) return Line{Span("\xE2\x97\x8C Checking\xE2\x80\xA6", role::accent)};
    const Server& server = db.context->server;
    std::vector<std::string> parts;
    // The number drawn is the one the version text shows.
    if (auto v = version_number(shown(server.version_text))) parts.push_back("PostgreSQL " + *v);
    else parts.push_back("PostgreSQL " + std::to_string(server.version_num / 10000));
    if (auto p = upper_provider(shown(server.provider)); !p.empty()) parts.push_back(std::move(p));
    if (server.uptime_seconds > 0) parts.push_back("up " + format_duration_short(server.uptime_seconds));
    parts.push_back("checked " + whole_seconds_ago(db.last_check, now));
    std::string joined;
    for (const auto& p : parts) joined += " \xC2\xB7 " + p;
    return Line{Span("\xE2\x97\x8F Connected", role::ok), Span(std::move(joined), role::hint)};
}

void draw_server_grid(tui::Buffer& frame, tui::Rect grid, const Context& context, std::int64_t cols) {
    const auto cards = server_cards(context);
    for (std::int64_t i = 0; i < std::int64_t(cards.size()); ++i) {
        // Boxes are 15 columns wide at a 16-column pitch and 3 rows high, filled row by row across
        // `cols` columns. A box that would cross the grid's right or bottom edge is skipped, not
        // clipped.
        const std::int64_t x = std::int64_t(grid.x) + 16 * (i % cols);
        const std::int64_t y = std::int64_t(grid.y) + 3 * (i / cols);
        if (x + 15 > grid.right() || y + 3 > grid.bottom()) continue;
        const tui::Rect box{std::uint16_t(x), std::uint16_t(y), 15, 3};
        tui::Block block;
        block.borders(tui::Borders::All).title(Line{Span(" " + std::string(cards[i].label) + " ", role::hint)});
        block.render(box, frame);
        tui::Paragraph({Line{Span(" " + cards[i].value, role::title)}}).render(block.inner(box), frame);
    }
}

// 0.8 and up is HIGH and 0.5 and up is MEDIUM; anything else, NaN included, is LOW.
std::string_view confidence_word(double c) { return c >= 0.8 ? "HIGH" : c >= 0.5 ? "MEDIUM" : "LOW"; }

Line attention_row(const Finding& f, std::int64_t width) {
    const bool critical = f.severity.is("critical");
    const std::string conf = "confidence " + std::string(confidence_word(f.confidence));
    // The title is cut to the width minus the confidence text and 5 columns, so the filler that
    // follows keeps at least two spaces. With width 60 and "confidence HIGH" (15 characters), the
    // title gets 40 characters and the filler 60 - (15 + 40 + 3) = 2.
    const std::int64_t room = std::max<std::int64_t>(width - (chars(conf) + 5), 0);
    const std::string whole_title = shown(f.title);
    const std::string_view title = utf8::take(whole_title, std::size_t(room));
    return Line{
        critical ? Span(" \xE2\x9C\x97 ", role::error.add(tui::Modifier::Bold)) : Span(" \xE2\x9A\xA0 ", role::warn),
        Span(std::string(title)),
        Span(spaces(width - (chars(conf) + chars(title) + 3))),
        Span(conf, role::hint),
    };
}

std::vector<Line> lower_lines(const InspectContext& inspect, std::int64_t width, const Clock& clock) {
    const Context& context = *inspect;
    std::vector<Line> lines;
    lines.emplace_back();
    for (const auto& card : {cache_hit_card(context), lock_wait_card(context), rollbacks_card(context),
                             idle_indexes_card(context)})
        lines.push_back(card_line(card));
    lines.emplace_back();

    // The attention list holds indexes into context.findings, not findings.
    const auto& attention = inspect.attention();
    lines.push_back(Line{Span("RUVOK", role::title), Span("   "),
                         Span(attention.empty() ? std::string("no findings")
                                                : std::to_string(attention.size()) + " findings need attention")});
    // At most five findings get a row of their own; the rest are counted on one line that points
    // to the ruvok view.
    for (std::size_t i = 0; i < attention.size() && i < 5; ++i)
        lines.push_back(attention_row(context.findings[attention[i]], width));
    if (attention.size() > 5)
        lines.push_back(Line{Span(" \xE2\x80\xA6 and " + std::to_string(attention.size() - 5) +
                                      " more \xE2\x80\x94 2 ruvok",
                                  role::hint)});

    for (const auto& cat : health_categories(context, unix_instant(clock.wall())).categories) {
        // Only categories at level 0 are listed, each with a check mark.
        if (cat.level != 0) continue;
        lines.push_back(Line{Span(" \xE2\x9C\x93 ", role::ok), Span(pad_chars(cat.name, 14)), Span(cat.detail, role::hint)});
    }
    return lines;
}

}  // namespace

std::optional<std::string> version_number(std::string_view text) {
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto first = std::find_if(text.begin(), text.end(), is_digit);
    if (first == text.end()) return std::nullopt;
    auto end = std::find_if(first, text.end(), [&](char c) { return !is_digit(c) && c != '.'; });
    // The run starts at a digit and stops at the first character that is neither a digit nor a
    // dot.
    std::string_view run(&*first, std::size_t(end - first));
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);
    if (run.empty()) return std::nullopt;
    return std::string(run);
}

std::array<ServerCard, 5> server_cards(const Context& c) {
    const std::string dash(kDash);
    std::string version = dash;
    if (auto v = version_number(shown(c.server.version_text))) version = *v;
    else if (c.server.version_num > 9999) version = std::to_string(c.server.version_num / 10000);

    std::string connections = dash;
    if (c.limits && c.limits->connections_max > 0)
        connections = std::to_string(c.limits->connections_used) + " / " + std::to_string(c.limits->connections_max);

    return {{
        {"PostgreSQL", std::move(version)},
        {"Connections", std::move(connections)},
        {"Active", c.activity ? std::to_string(c.activity->active) : dash},
        {"Size", c.tables && c.tables->db_size_bytes > 0 ? format_bytes(c.tables->db_size_bytes) : dash},
        {"Uptime", c.server.uptime_seconds > 0 ? format_duration_short(c.server.uptime_seconds) : dash},
    }};
}

OverviewCard cache_hit_card(const Context& c) {
    constexpr std::string_view label = "cache hit";
    if (!c.health || !c.health->cache_hit_ratio) return no_reading(label, "not measurable");
    // A hit ratio from fewer than 10000 sampled blocks is shown as a thin sample, with no number.
    if (!c.health->cache_blocks_sampled || *c.health->cache_blocks_sampled < 10000) return no_reading(label, "thin sample");
    const double ratio = *c.health->cache_hit_ratio;
    return measured(label, percent(ratio), ratio, has_finding(c, "low_cache_hit"), "low", CardLevel::Bad);
}

OverviewCard lock_wait_card(const Context& c) {
    constexpr std::string_view label = "lock wait";
    if (!c.locks) return no_reading(label, "not measurable");
    const std::int64_t blocked = c.locks->blocked_count;
    // The value is always a dash and the bar stays empty; only the badge carries the blocked
    // count.
    return measured(label, std::string(kDash), 0.0, blocked > 0, std::to_string(blocked) + " blocked", CardLevel::Bad);
}

OverviewCard rollbacks_card(const Context& c) {
    constexpr std::string_view label = "rollbacks";
    if (!c.health || !c.health->rollback_ratio) return no_reading(label, "not measurable");
    const double ratio = *c.health->rollback_ratio;
    return measured(label, percent(ratio), ratio, has_finding(c, "high_rollback_ratio"), "watch", CardLevel::Watch);
}

OverviewCard idle_indexes_card(const Context& c) {
    constexpr std::string_view label = "idle idx";
    // A statistics window younger than 900 seconds (15 minutes) gives no reading, even when index
    // data is present.
    if (c.window && c.window->window_age_seconds && *c.window->window_age_seconds < 900)
        return no_reading(label, "window < 15m");
    if (!c.indexes) return no_reading(label, "not measurable");
    std::int64_t idle = 0;
    for (const auto& ix : c.indexes->unused)
        if (ix.scans == 0) idle = saturating_sum(idle, ix.bytes);
    const double fraction =
        c.tables && c.tables->db_size_bytes > 0 ? double(idle) / double(c.tables->db_size_bytes) : 0.0;
    return measured(label, format_bytes(idle), fraction, has_finding(c, "unused_indexes"), "review", CardLevel::Watch);
}

int bar_cells(double fraction) {
    // Written so that a NaN, which compares false everywhere, fills nothing.
    if (!(fraction > 0)) return 0;
    // Rounds to the nearest cell, but a tiny positive fraction still gets one cell. 0.01 gives
    // floor(0.7) = 0, raised to 1; 0.5 gives floor(10.5) = 10.
    const double t = std::floor(std::min(fraction, 1.0) * 20 + 0.5);
    return t < 1 ? 1 : int(std::min(t, 20.0));
}

void draw_overview_tab(tui::Buffer& frame, tui::Rect area, const DatabaseState& db, const Clock& clock) {
    if (area.width < 2 || area.height < 3) return;
    const tui::Rect inner = area.inset(1, 0, 1, 0);
    const std::int64_t width = inner.width;
    // At least one card column fits; the grid needs ceil(5 / cols) rows. Width 78 gives 4 columns,
    // 2 rows and 6 lines; width 100 gives 6 columns and 1 row.
    const std::int64_t cols = std::max<std::int64_t>(width / 16, 1);
    const std::int64_t grid_rows = (cols + 4) / cols;
    // Without a context the grid gets no height, and drawing stops after the header.
    const std::uint16_t grid_height = db.context ? std::uint16_t(3 * grid_rows) : 0;
    const auto parts = tui::vertical(inner, {tui::Constraint::length(3), tui::Constraint::length(grid_height),
                                             tui::Constraint::min(0)});

    tui::Paragraph({title_line(db, width), status_line(db, clock.mono()), Line{}}).render(parts[0], frame);
    if (!db.context) return;
    if (parts[1].height > 0) draw_server_grid(frame, parts[1], *db.context, cols);
    // The lower area scrolls by the offset stored for the Inspect view.
    tui::Paragraph(lower_lines(db.context, parts[2].width, clock))
        .scroll(db.scroll_of(HealthView::Inspect))
        .render(parts[2], frame);
}

}  // namespace kv::screens
