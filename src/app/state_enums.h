// The one-byte enumerations of the application state. Their values matter:
// key actions 0 to 4 pick the tab of the same number, and the tab bar, the
// view strip and the help text list them in this order.
#pragma once

#include <cstdint>

namespace kv {

enum class UiMode : std::uint8_t { Normal = 0, CommandBar = 1, AddDatabase = 2, Help = 3, Palette = 4 };
enum class Focus : std::uint8_t { Sidebar = 0, Main = 1 };
enum class Tab : std::uint8_t { Overview = 0, HealthTool = 1, Sql = 2, Data = 3, Branches = 4 };
enum class HealthView : std::uint8_t { Inspect = 0, Queries = 1, Indexes = 2, Tables = 3, Why = 4, Ask = 5 };
enum class MonitorState : std::uint8_t { Ok = 0, Warn = 1, Critical = 2, Checking = 3, Unavailable = 4 };
enum class DataLevel : std::uint8_t { Schemas = 0, Tables = 1, Rows = 2 };
enum class PointerShape : std::uint8_t { Default = 0, Hand = 1 };
enum class AddFormField : std::uint8_t { Name = 0, Stage = 1, Connection = 2 };

}  // namespace kv
