// The Windows toast as a PowerShell run, written once and tested on every
// platform (PowerShell itself only exists on Windows).

#include <string>

#include "notify/platform.h"
#include "utils/strings.h"

namespace notify::detail {

// The toast is built with the XML DOM from environment variables, never by
// pasting the texts into the script, so no body can change what runs.
const char* const kToastScript = R"PS($ErrorActionPreference = 'Stop'
$null = [Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = WindowsRuntime]
$null = [Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = WindowsRuntime]
$x = New-Object Windows.Data.Xml.Dom.XmlDocument
$t = $x.CreateElement('toast')
$t.SetAttribute('activationType', 'protocol')
$t.SetAttribute('launch', '')
$t.SetAttribute('duration', 'short')
$null = $x.AppendChild($t)
$v = $x.CreateElement('visual')
$null = $t.AppendChild($v)
$b = $x.CreateElement('binding')
$b.SetAttribute('template', 'ToastGeneric')
$null = $v.AppendChild($b)
if ($env:TUNVORA_TOAST_ICON) {
  $i = $x.CreateElement('image')
  $i.SetAttribute('placement', 'appLogoOverride')
  $i.SetAttribute('src', $env:TUNVORA_TOAST_ICON)
  $null = $b.AppendChild($i)
}
foreach ($s in @($env:TUNVORA_TOAST_TITLE, $env:TUNVORA_TOAST_BODY)) {
  $e = $x.CreateElement('text')
  $null = $e.AppendChild($x.CreateTextNode($s))
  $null = $b.AppendChild($e)
}
$a = $x.CreateElement('audio')
$a.SetAttribute('src', 'ms-winsoundevent:Notification.Default')
$null = $t.AppendChild($a)
$n = [Windows.UI.Notifications.ToastNotification]::new($x)
[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier($env:TUNVORA_TOAST_APPID).Show($n)
)PS";

std::string encodePowerShellCommand(std::string_view script) {
    std::string bytes;
    auto put = [&](unsigned unit) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>((unit >> 8) & 0xFF);
    };
    for (size_t i = 0; i < script.size();) {
        char32_t cp = 0;
        size_t n = utils::utf8SeqLen(script, i, &cp);
        if (n == 0) {
            // ASCII as it is; an ill-formed byte becomes U+FFFD.
            auto c = static_cast<unsigned char>(script[i]);
            cp = c < 0x80 ? c : 0xFFFD;
            n = 1;
        }
        if (cp >= 0x10000) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
        i += n;
    }
    return utils::base64Encode(bytes);
}

ToastCommand toastCommand(const std::string& systemRoot, const std::string& appID, const std::string& title,
                          const std::string& body, const std::string& iconPath) {
    ToastCommand c;
    // The system's own PowerShell: the program runs elevated, so a
    // powershell.exe planted earlier on PATH must not be picked up.
    c.program = systemRoot.empty() ? "powershell.exe"
                                   : systemRoot + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    c.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
              encodePowerShellCommand(kToastScript)};
    c.env = {{"TUNVORA_TOAST_APPID", appID},
             {"TUNVORA_TOAST_TITLE", title},
             {"TUNVORA_TOAST_BODY", body},
             {"TUNVORA_TOAST_ICON", iconPath}};
    return c;
}

}  // namespace notify::detail
