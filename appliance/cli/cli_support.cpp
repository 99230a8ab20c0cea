/*
 * Gives CLI11 programs common flags and turns the outcome of a parse into output and an exit
 * status. Parse catches what CLI11 throws, then walks the app's parsed state to find which
 * subcommand was meant, so that help and error lines can name the whole command. Describe picks
 * the wording of the error line from leftover words first and from the exception second.
 */
#include "appliance/cli/cli_support.h"

#include <cctype>
#include <cstdio>

namespace orba_cli {

namespace {

// The deepest subcommand that the command line chose.
const CLI::App* ChosenCommand(const CLI::App& app) {
  // Without a filter, get_subcommands lists just the commands the parse selected; with one, as in
  // HasCommands, it searches all that are defined.
  const CLI::App* at = &app;
  while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
  return at;
}

bool HasCommands(const CLI::App* app) {
  return !app->get_subcommands([](const CLI::App*) { return true; }).empty();
}

// "user add" for the subcommand add of user; "" for the program itself.
std::string CommandPath(const CLI::App* app) {
  std::string path;
  // Climbs from the leaf and puts each name in front; the program has no parent, so its name stays
  // out.
  for (; app != nullptr && app->get_parent() != nullptr; app = app->get_parent())
    path = app->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

// The error line for a failed parse, without the program name and the hint.
std::string Describe(const CLI::App& app, const CLI::ParseError& error) {
  const CLI::App* chosen = ChosenCommand(app);
  const std::string path = CommandPath(chosen);
  // Leftover words are checked before the error's type: a mistyped command can also raise
  // "subcommand required", and naming the word helps more.
  std::vector<std::string> extras = app.remaining(/*recurse=*/true);
  if (!extras.empty()) {
    const std::string& first = extras.front();
    // A lone "-" is not an option, so it falls through to the lines below.
    if (first.size() > 1 && first[0] == '-') return "unknown option '" + first + "'";
    if (HasCommands(chosen)) return "unknown command '" + (path.empty() ? "" : path + " ") + first + "'";
    return "unexpected argument '" + first + "'" + (path.empty() ? "" : " for '" + path + "'");
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && HasCommands(chosen)) {
    std::string names;
    for (const CLI::App* sub : chosen->get_subcommands([](const CLI::App*) { return true; }))
      names += (names.empty() ? "" : ", ") + sub->get_name();
    return (path.empty() ? std::string("a command is needed") : "'" + path + "' needs a command") +
           ": " + names;
  }
  std::string text = error.what();
  // The size test keeps text[1] in range, and the casts keep negative char values out of the
  // cctype calls.
  if (text.size() > 1 && std::islower(static_cast<unsigned char>(text[1])))  // not "UID ..."
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return (path.empty() ? "" : path + ": ") + text;
}

}  // namespace

void SetUp(CLI::App* app, const std::string& program) {
  app->name(program);
  app->set_version_flag("--version", program + " " ORBA_VERSION, "print the version and exit");
  app->set_help_flag("-h,--help", "print this help and exit");
  // CLI11 copies this setting and the help flag to a subcommand when it is created, so SetUp has
  // to run before subcommands are added.
  app->fallthrough();
}

int Parse(CLI::App* app, const std::vector<std::string>& args) {
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  // The help and version exceptions derive from ParseError, so their handlers must stand before
  // the general one; otherwise --help would end as a usage error.
  try {
    app->parse(reversed);
    return -1;
  } catch (const CLI::CallForHelp&) {
    // A command's usage line names the whole command ("orba-sandbox user add").
    const CLI::App* chosen = ChosenCommand(*app);
    std::string help = chosen->help();
    const std::string usage = "Usage: " + chosen->get_name();
    const size_t at = help.find(usage);
    if (chosen != app && at != std::string::npos)
      help.replace(at, usage.size(), "Usage: " + app->get_name() + " " + CommandPath(chosen));
    std::fputs(help.c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app->help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& version) {
    std::printf("%s\n", version.what());
    return 0;
  } catch (const CLI::ParseError& error) {
    const std::string path = CommandPath(ChosenCommand(*app));
    std::fprintf(stderr, "%s: %s (see '%s%s --help')\n", app->get_name().c_str(),
                 Describe(*app, error).c_str(), app->get_name().c_str(),
                 path.empty() ? "" : (" " + path).c_str());
    return kUsageError;
  }
}

}  // namespace orba_cli
