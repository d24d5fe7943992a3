#pragma once
// The per-application list of the app_vpn mode: its text form, the running
// programs the user may pick from, and the small window that edits it.
//
// Kept free of Qt headers so that the Windows enumeration file compiles
// without Qt (the window's widgets are only forward-declared here).

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"

class QComboBox;
class QDialog;
class QLabel;
class QPlainTextEdit;
class QWidget;

namespace custom {
class Button;
}
namespace engine {
class Manager;
enum class Mode : int;
}  // namespace engine

namespace gui {

inline constexpr int kAppVPNWindowWidth = 420;
inline constexpr int kAppVPNWindowHeight = 440;
// The veil's fade: its length, the step that ends it, and its darkest alpha.
inline constexpr int kAppVPNShowMs = 120;
inline constexpr int kAppVPNShowEndMs = 125;
inline constexpr int kAppVPNShowAlpha = 170;
inline constexpr int kAppVPNHideMs = 110;
inline constexpr int kAppVPNHideEndMs = 115;
inline constexpr int kAppVPNHideAlpha = 150;
// The second application of the fixed size, after the window manager has had its say.
inline constexpr int kAppVPNResizeAgainMs = 25;
// Preference key of the list text.
inline constexpr const char* kAppVPNAppsKey = "appvpn.apps";

// ---- the list text -------------------------------------------------------

// Entries split at line feeds, carriage returns, commas and semicolons (not
// blanks), trimmed, empty ones dropped, repeats dropped without regard to
// letter case (the first spelling stays).
std::vector<std::string> parseAppList(std::string_view raw);

// The list text with program added as its last line. The result is the
// parsed list one entry per line; a program already listed (in any letter
// case) is not added again. A blank program leaves raw exactly as it was.
std::string appendAppPath(std::string_view raw, std::string_view program);

// Whether name is this program's own executable (with or without ".exe", any
// letter case) or contains "tunvora".
bool isOwnProcessName(std::string_view name);

// ---- the running programs ------------------------------------------------

// Comma-separated records with optionally quoted fields ("" inside quotes is
// one quote); blank lines are skipped, and every record must have as many
// fields as the first.
utils::Result<std::vector<std::vector<std::string>>> parseCSV(std::string_view text);

// The foreground set from PowerShell's process names, one per line: trimmed,
// lower-cased, ".exe" added where missing.
std::set<std::string> foregroundNamesFromOutput(std::string_view output);

// The tasklist records (image name, pid, session name, ...) kept for the
// picker: in the foreground set, not in the "Services" session, not our own,
// each image once (its first spelling), in byte order.
std::vector<std::string> filterRunningApps(const std::vector<std::vector<std::string>>& records,
                                           const std::set<std::string>& foreground);

// Names that are not our own, each once without regard to letter case (the
// first spelling), in byte order: the last step of every enumeration.
std::vector<std::string> uniqueSortedAppNames(const std::vector<std::string>& names);

// Runs program (looked up on PATH) with a hidden window and returns its
// standard output. A failure to start and a non-zero exit are errors; ending
// ctx kills it.
utils::Result<std::string> commandOutputHidden(const std::string& program, const std::vector<std::string>& args,
                                               const utils::Context& ctx = utils::Context::background());

// Windows: tasklist filtered by PowerShell's titled main windows.
// Errors: "list running apps: ..." and "parse running apps: ...".
utils::Result<std::vector<std::string>> listRunningAppsWindows(const utils::Context& ctx);
// Lower-case image names of processes with a titled main window; empty when
// PowerShell fails.
std::set<std::string> foregroundProcessNamesWindows(const utils::Context& ctx);
// Linux: executables of the processes owning a titled top-level window on the
// X display ($DISPLAY), as the window manager lists them (EWMH), or the
// mapped children of the root window when no window manager keeps a list.
utils::Result<std::vector<std::string>> listRunningAppsX11();

// The programs the picker offers, by the platform's enumeration.
utils::Result<std::vector<std::string>> listRunningApps(const utils::Context& ctx);

// ---- the window ----------------------------------------------------------

// Shows the app-list button, its slot and its spacer only in app_vpn mode.
// Null widgets are skipped.
void applyAppVPNButtonVisibility(engine::Mode mode, QWidget* button, QWidget* slot, QWidget* spacer);

// The app list window: built on first open, then only shown and hidden for
// the life of the process. Every edit of its entry is saved under
// "appvpn.apps" and handed to the engine. UI thread unless said otherwise.
// The catalogue key of an app list text in this platform's words (program
// names on Linux, .exe names on Windows).
const char* platformTextKey(const char* key);

class AppVPNWindow {
public:
    using Lister = std::function<utils::Result<std::vector<std::string>>(const utils::Context&)>;

    // parent: the window the app list window belongs to (it stays above it
    // and is destroyed with it); may be null.
    AppVPNWindow(engine::Manager& engine, QWidget* parent);
    ~AppVPNWindow();
    AppVPNWindow(const AppVPNWindow&) = delete;
    AppVPNWindow& operator=(const AppVPNWindow&) = delete;

    // Builds the window on first use, loads the stored list and shows it
    // with the veil animation (the showing is queued on the UI thread).
    void open();
    void showAnimated();
    void hideAnimated();
    void enforceSize();
    // Re-applies every text of the window and of an open picker.
    void refreshTexts();
    // Lists the running programs (blocking: call it off the UI thread) and
    // shows the picker, or a dialog saying why not, over the window.
    void pickRunningApp();
    // The enumeration the picker uses (listRunningApps unless replaced).
    void setLister(Lister lister);

    bool animating() const;
    QWidget* window() const;
    QWidget* veil() const;
    QPlainTextEdit* entry() const;
    QLabel* heading() const;
    QWidget* headingRow() const;
    QLabel* hint() const;
    // Shown over the entry while the list is empty: what the list is for, and Add.
    QWidget* emptyState() const;
    QLabel* emptyLine() const;
    custom::Button* emptyAddButton() const;
    custom::Button* addButton() const;
    custom::Button* closeButton() const;
    // The picker's parts while it is open, else null.
    QDialog* picker() const;
    QLabel* pickerHeading() const;
    QComboBox* pickerChoice() const;
    custom::Button* pickerAddButton() const;
    custom::Button* pickerCloseButton() const;

    struct State;

private:
    std::shared_ptr<State> s_;
};

}  // namespace gui
