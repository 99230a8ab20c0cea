/*
 * Adds a help command that walks from the top command down through the given words and prints the
 * help of the command it reaches. Parsing only stores the action, and the walk happens when that
 * action runs.
 */
#include "appliance/admin/cmd_help.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace orba_admin {

namespace {

// The names of app's commands, for the message about an unknown one.
std::string CommandNames(CLI::App* app) {
  std::string names;
  // Passing a filter, even an empty one, makes CLI11 list all defined commands and not just the
  // parsed ones.
  for (CLI::App* command : app->get_subcommands({}))
    names += (names.empty() ? "" : ", ") + command->get_name();
  return names;
}

}  // namespace

CLI::App* AddHelpCommand(CLI::App* app, std::function<int()>* action) {
  CLI::App* help = app->add_subcommand(
      "help", "print this help, or a command's ('help user', 'help user key')");
  // Shared ownership keeps the words alive for both the parser and the stored action, after this
  // function has returned.
  auto words = std::make_shared<std::vector<std::string>>();
  help->add_option("COMMAND", *words, "the command (and its subcommand) to describe");
  help->callback([app, action, words] {
    *action = [app, words] {
      CLI::App* described = app;
      std::string path = app->get_name();
      for (const std::string& word : *words) {
        CLI::App* next = nullptr;
        try {
          next = described->get_subcommand(word);
        } catch (const CLI::OptionNotFound&) {
        }
        // A word that is not found leaves next null, and "help" itself is refused as a topic.
        if (next == nullptr || next->get_name() == "help") {
          std::fprintf(stderr, "%s: '%s' is no command of '%s'; its commands are %s\n",
                       app->get_name().c_str(), word.c_str(), path.c_str(),
                       CommandNames(described).c_str());
          return orba_cli::kUsageError;
        }
        described = next;
        path += " " + word;
      }
      app->clear();  // help() describes the command that was chosen
      // help(prefix) names the command after prefix: its parents' names.
      const std::string parents = words->empty() ? "" : path.substr(0, path.rfind(' '));
      std::fputs(described->help(parents).c_str(), stdout);
      std::printf("\nThe manual: man 8 %s\n", app->get_name().c_str());
      return 0;
    };
  });
  return help;
}

}  // namespace orba_admin
