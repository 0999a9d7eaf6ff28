#include "cli/add.h"

#include "cli/commands.h"
#include "cli/console.h"
#include "config/add_profile.h"
#include "config/config_file.h"
#include "config/source.h"
#include "health/context.h"
#include "runner/health_tool.h"
#include "task_error/task_error.h"
#include "proc/process.h"
#include "util/utf8.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <string>

namespace kv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoConnection =
    "No PostgreSQL connection found.\n"
    "\n"
    "Set DATABASE_URL:\n"
    "\n"
    "  export DATABASE_URL='postgresql://...'\n"
    "  kavlin add production\n"
    "\n"
    "Or reference another environment variable:\n"
    "\n"
    "  kavlin add production --env PROD_DATABASE_URL";

constexpr std::string_view kNothingSaved = "Nothing was saved.\n";

std::expected<ToolOutput, TaskError> test_connection(const std::string& variable,
                                                     const std::optional<std::string>& ssh) {
    // Every argument is built first: g++ 12 destroys a temporary twice when
    // it is converted into a coroutine's parameter.
    std::string program = health_tool_binary();
    ConnectionSource source = ConnectionSource::Env{variable};
    HealthCommand command = HealthCommand::SchemaInspect{};
    std::optional<std::string> tunnel = ssh;
    asio::thread_pool runtime(2);
    auto done = asio::co_spawn(runtime,
                               run_health_tool(std::chrono::seconds(15), std::move(program), std::move(source),
                                               std::move(command), std::move(tunnel)),
                               asio::use_future);
    auto result = done.get();
    runtime.join();
    return result;
}

}  // namespace

int cmd_add(const AddOptions& options) {
    // 1. The variable holding the connection string.
    std::string variable;
    bool automatic = false;
    if (options.env) {
        variable = *options.env;
    } else if (env_var_present("DATABASE_URL")) {
        variable = "DATABASE_URL";
        automatic = true;
    } else if (env_var_present("RUVOK_DATABASE_URL")) {
        variable = "RUVOK_DATABASE_URL";
        automatic = true;
    } else {
        write_stderr(std::string(kNoConnection) + "\n");
        return 2;
    }

    // 2. Load.
    auto loaded = load_config(config_path());
    if (!loaded) {
        write_stderr("kavlin: " + console_error(loaded.error().full()) + "\n");
        return 1;
    }

    // 3. Everything about the entry is checked before any connection is tried.
    std::optional<std::string_view> ssh;
    if (options.ssh) ssh = *options.ssh;
    {
        Config dry = *loaded;
        if (auto added = add_profile(dry, options.name, variable, options.stage, ssh); !added) {
            write_stderr("kavlin: " + console_error(added.error().what()) + "\n" + std::string(kNothingSaved));
            return 1;
        }
    }

    // 4. The variable must hold something.
    if (!env_var_present(variable)) {
        write_stderr("Environment variable " + variable + " is not set.\n" + std::string(kNothingSaved));
        return 2;
    }

    // Whatever the test prints is redacted with every connection string known here.
    learn_secrets(*loaded);
    learn_secret(ConnectionSource(ConnectionSource::Env{variable}));

    // 5. Announce.
    std::string announce;
    if (automatic) announce += "\xE2\x9C\x93 Found " + variable + "\n";
    if (options.ssh) announce += "Testing " + options.name + " (via ssh " + console_text(*options.ssh) + ")...\n\n";
    else announce += "Testing " + options.name + "...\n\n";
    if (!write_stdout(announce)) return 1;

    // 6. Test the connection. What the tool starts and leaves comes to us, to
    // end when this command does.
    proc::adopt_orphans();
    auto tested = test_connection(variable, options.ssh);

    // 7. A failed test saves nothing.
    if (!tested) {
        const TaskError& e = tested.error();
        std::string block = "Unable to add " + options.name + ".\n\n";
        if (e.kind == TaskErrorKind::ConnectionFailed || e.kind == TaskErrorKind::TimedOut)
            block += "Connection failed:\n" + console_text(task_error_detail(e)) + "\n\n";
        else
            block += console_text(fmt_task_error(e)) + "\n\n";
        write_stderr(block + std::string(kNothingSaved));
        return 1;
    }

    // 8. Report what the test found; a report we cannot read still means the
    // tool reached the database.
    std::string report;
    if (auto context = parse_inspect_context(tested->text)) {
        if (context->server.version_num >= 10000)
            report += "\xE2\x9C\x93 PostgreSQL " + std::to_string(context->server.version_num / 10000) + "\n";
        report += "\xE2\x9C\x93 Connection successful\n";
        report += context->server.has_pg_monitor
                      ? "\xE2\x9C\x93 Read-only diagnostics available\n"
                      : "\xC2\xB7 pg_monitor not granted \xE2\x80\x94 some checks will be limited (ruvok init --verify)\n";
    } else {
        report += "\xE2\x9C\x93 Connection successful\n";
    }
    if (!write_stdout(report)) return 1;

    // 9. and 10. The test may have taken seconds: add to the file as it is
    // now, under its lock, so edits made meanwhile are kept, not overwritten.
    auto saved = update_config(config_path(), [&](Config& fresh) {
        return add_profile(fresh, options.name, variable, options.stage, ssh);
    });
    if (!saved) {
        write_stderr("kavlin: " + console_error(saved.error().full()) + "\n" + std::string(kNothingSaved));
        return 1;
    }

    // 11. Done.
    std::string done = "\nAdded " + options.name + "\n";
    if (!options.open) done += "\nOpen with:\n\n  kavlin\n";
    return write_stdout(done) ? 0 : 1;
}

}  // namespace kv
