; Tunvora's Windows setup program (NSIS 3, Modern UI 2, Unicode, 64-bit).
;
;   makensis -V2 -DVERSION=1.1.0 -DSTAGE=/abs/stage \
;            -DOUTFILE=/abs/out/Tunvora-1.1.0-windows-x86_64-setup.exe packaging/windows/tunvora.nsi
;
; Defines on the makensis command line, all three required; makensis works in this
; script's folder, so give the paths whole:
;   VERSION   the program's version, x.y.z
;   STAGE     a folder holding what the release ZIP holds: tunvora.exe, README.txt,
;             NOTICE.txt, licenses\*.txt, and wintun.dll when the release carries it
;   OUTFILE   the setup program to write
; and optionally:
;   SIGN      a command that Authenticode-signs the file named after it, in place; run on
;             the uninstaller the setup carries and on the finished setup, e.g.
;             -DSIGN="/abs/scripts/release-sign authenticode /abs/CERT.pem /abs/KEY.pem"
;
; The setup's switches: /S silent; /D=<folder> the install folder (last, unquoted).
; Uninstall.exe's: /S silent; /REMOVEUSERDATA also removes the user's settings, logs,
; kill-switch note and stored token (kept otherwise); _?=<install folder> runs it in place,
; so that its exit code is the uninstall's own.
; Exit codes: 0 done, 1 cancelled by the user, 2 stopped: Tunvora would not end,
; 740 not run as an administrator.

!ifndef VERSION | STAGE | OUTFILE
  !error "makensis -DVERSION=x.y.z -DSTAGE=<folder with tunvora.exe> -DOUTFILE=<setup.exe> tunvora.nsi"
!endif
!if ! /FileExists "${STAGE}/tunvora.exe"
  !error "STAGE (${STAGE}) holds no tunvora.exe"
!endif
!ifdef SIGN
  ; The uninstaller is written out at install time: it is signed here, inside the setup.
  !uninstfinalize '${SIGN} "%1"' = 0
  !finalize '${SIGN} "%1"' = 0
!endif

Unicode true
Target amd64-unicode  ; tunvora.exe is 64-bit only; no WOW64 redirection to undo
ManifestSupportedOS all
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma
AllowSkipFiles off  ; a file that cannot be replaced stops the setup, never skipped

Name "Tunvora ${VERSION}"
OutFile "${OUTFILE}"
BrandingText "Tunvora ${VERSION}"
InstallDir "$PROGRAMFILES64\Tunvora"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tunvora"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"  ; an upgrade goes where the last install went

; The running program's side of these: src/single/quit.h.
!define QUIT_EVENT "Global\Tunvora-quit"
!define EVENT_MODIFY_STATE 2
!define QUIT_WAIT_MS 20000
; QSettings(NativeFormat, UserScope, "app.tunvora.tunvora") with no application
; name keeps the preferences in the organisation's OrganizationDefaults key.
!define SETTINGS_ORG_KEY "Software\app.tunvora.tunvora"
!define SETTINGS_KEY "${SETTINGS_ORG_KEY}\OrganizationDefaults"
!define TOKEN_TARGET "Tunvora:authToken"
!define CRED_TYPE_GENERIC 1

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh
!define /ifndef EM_SETPARAFORMAT 0x0447  ; WM_USER + 71

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"

;--------------------------------
; Pages

; tunvora.ico: src/assets/img/app.png at 256, 48, 32 and 16 px
; (ImageMagick: convert app.png -define icon:auto-resize=256,48,32,16 tunvora.ico).
!define MUI_ICON "tunvora.ico"
!define MUI_UNICON "tunvora.ico"
!define MUI_ABORTWARNING
!define MUI_UNABORTWARNING
!define MUI_COMPONENTSPAGE_SMALLDESC
; Remembered for the uninstaller and the next upgrade, in our Uninstall key.
!define MUI_LANGDLL_REGISTRY_ROOT HKLM
!define MUI_LANGDLL_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MUI_LANGDLL_REGISTRY_VALUENAME "Language"

!insertmacro MUI_PAGE_WELCOME
; NOTICE.txt is read, not agreed to.
!define MUI_PAGE_CUSTOMFUNCTION_SHOW NoticeLeftToRight
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "$(^ClickNext)"
!insertmacro MUI_PAGE_LICENSE "${STAGE}/NOTICE.txt"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\tunvora.exe"
!insertmacro MUI_PAGE_FINISH

!define MUI_PAGE_CUSTOMFUNCTION_LEAVE un.AskAboutUserData
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first is the fallback when the system's language is none of these.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Farsi"
!insertmacro MUI_LANGUAGE "German"
!insertmacro MUI_LANGUAGE "Arabic"
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "Russian"
!insertmacro MUI_RESERVEFILE_LANGDLL
!include /CHARSET=UTF8 "tunvora-strings.nsh"

VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Tunvora"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "Tunvora"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Tunvora Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Tunvora"

;--------------------------------
; Everything the setup writes, in one place. The install section applies this
; list with the Put* macros below and the uninstaller with the Remove* ones,
; so that an uninstall removes exactly what an install wrote.

!macro TunvoraFootprint
  ${ProgramFile}        "tunvora.exe"
  ${ProgramFile}        "README.txt"
  ${ProgramFile}        "NOTICE.txt"
  ${ProgramFileIfStaged} "wintun.dll"
  ${ProgramFiles}       "licenses" "*.txt"
  ${UpdateLeftover}     "tunvora.exe.old"   ; the self-updater's, after an interrupted swap
  ${UpdateLeftover}     "tunvora.exe.new"
  ${Uninstaller}        "Uninstall.exe"
  ${Shortcut}           "$SMPROGRAMS\Tunvora.lnk" ""
  ${Shortcut}           "$DESKTOP\Tunvora.lnk" ${SecDesktop}
  ${UninstallEntry}                         ; last: its EstimatedSize counts the rest
!macroend

!macro ApplyFootprint MODE
  !define ProgramFile "!insertmacro ${MODE}ProgramFile"
  !define ProgramFileIfStaged "!insertmacro ${MODE}ProgramFileIfStaged"
  !define ProgramFiles "!insertmacro ${MODE}ProgramFiles"
  !define UpdateLeftover "!insertmacro RemoveProgramFile"  ; never written, only cleared
  !define Uninstaller "!insertmacro ${MODE}Uninstaller"
  !define Shortcut "!insertmacro ${MODE}Shortcut"
  !define UninstallEntry "!insertmacro ${MODE}UninstallEntry"
  !insertmacro TunvoraFootprint
  !undef ProgramFile
  !undef ProgramFileIfStaged
  !undef ProgramFiles
  !undef UpdateLeftover
  !undef Uninstaller
  !undef Shortcut
  !undef UninstallEntry
!macroend

!macro PutProgramFile NAME
  SetOutPath "$INSTDIR"
  File "${STAGE}/${NAME}"
!macroend
!macro RemoveProgramFile NAME
  Delete "$INSTDIR\${NAME}"
!macroend

!macro PutProgramFileIfStaged NAME
  !if /FileExists "${STAGE}/${NAME}"
    !insertmacro PutProgramFile "${NAME}"
  !else
    Delete "$INSTDIR\${NAME}"  ; an older release's copy
  !endif
!macroend
!macro RemoveProgramFileIfStaged NAME
  Delete "$INSTDIR\${NAME}"
!macroend

!macro PutProgramFiles DIR PATTERN
  Delete "$INSTDIR\${DIR}\${PATTERN}"  ; an older release's may differ
  SetOutPath "$INSTDIR\${DIR}"
  File "${STAGE}/${DIR}/${PATTERN}"
  SetOutPath "$INSTDIR"
!macroend
!macro RemoveProgramFiles DIR PATTERN
  Delete "$INSTDIR\${DIR}\${PATTERN}"
  RMDir "$INSTDIR\${DIR}"
!macroend

!macro PutUninstaller NAME
  WriteUninstaller "$INSTDIR\${NAME}"
!macroend
!macro RemoveUninstaller NAME
  Delete "$INSTDIR\${NAME}"
!macroend

; SECTION: the component that asks for the shortcut, "" for always.
!macro PutShortcut LINK SECTION
  SetOutPath "$INSTDIR"  ; the shortcut's working folder
  !if "${SECTION}" == ""
    CreateShortcut "${LINK}" "$INSTDIR\tunvora.exe"
  !else
    ${If} ${SectionIsSelected} ${SECTION}
      CreateShortcut "${LINK}" "$INSTDIR\tunvora.exe"
    ${Else}
      Delete "${LINK}"  ; unticked at an upgrade
    ${EndIf}
  !endif
!macroend
!macro RemoveShortcut LINK SECTION
  Delete "${LINK}"
!macroend

!macro PutUninstallEntry
  ${GetSize} "$INSTDIR" "/S=0K /G=1" $0 $1 $2
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Tunvora"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Tunvora"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tunvora.exe"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; For the uninstaller; after a visible install MUI writes the same value again.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "${MUI_LANGDLL_REGISTRY_VALUENAME}" $LANGUAGE
!macroend
!macro RemoveUninstallEntry
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
!macroend

;--------------------------------
; Ending a running Tunvora the orderly way (its proxy setting restored, a TUN
; run taken down) before files are replaced or removed.

; $R0: 1 while a Tunvora is running. A program waiting on the quit event keeps
; the event in existence, and each look sets it again: it is an auto-reset
; event, which wakes one waiter at a time. A program from before the event, or
; one still ending, shows as its file held open: Windows will not let a running
; executable be opened for writing (nor does Wine).
!macro TunvoraRunning UN
Function ${UN}TunvoraRunning
  StrCpy $R0 0
  System::Call 'kernel32::OpenEventW(i ${EVENT_MODIFY_STATE}, i 0, w "${QUIT_EVENT}") p.R1'
  ${If} $R1 != 0
    System::Call 'kernel32::SetEvent(p R1)'
    System::Call 'kernel32::CloseHandle(p R1)'
    StrCpy $R0 1
    Return
  ${EndIf}
  ${IfNot} ${FileExists} "$INSTDIR\tunvora.exe"
    Return
  ${EndIf}
  ; GENERIC_WRITE, any sharing, OPEN_EXISTING
  System::Call 'kernel32::CreateFileW(w "$INSTDIR\tunvora.exe", i 0x40000000, i 7, p 0, i 3, i 0, p 0) p.R1 ?e'
  Pop $R2
  ${If} $R1 == -1
    ${If} $R2 != 2  ; ERROR_FILE_NOT_FOUND: gone in between
      StrCpy $R0 1
    ${EndIf}
  ${Else}
    System::Call 'kernel32::CloseHandle(p R1)'
  ${EndIf}
FunctionEnd
!macroend

; Asks, waits up to QUIT_WAIT_MS, then offers Retry; Cancel (and a silent run)
; stops the whole setup with exit code 2 before anything was touched.
!macro EndRunningTunvora UN
Function ${UN}EndRunningTunvora
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  DetailPrint "$(TunvoraClosing)"
  ask:
  StrCpy $R3 0
  ${Do}
    Call ${UN}TunvoraRunning
    ${If} $R0 == 0
      Goto gone
    ${EndIf}
    ${If} $R3 >= ${QUIT_WAIT_MS}
      ${Break}
    ${EndIf}
    Sleep 250
    IntOp $R3 $R3 + 250
  ${Loop}
  ; Unanswered, the event would stay set and end the next Tunvora at its start.
  System::Call 'kernel32::OpenEventW(i ${EVENT_MODIFY_STATE}, i 0, w "${QUIT_EVENT}") p.R1'
  ${If} $R1 != 0
    System::Call 'kernel32::ResetEvent(p R1)'
    System::Call 'kernel32::CloseHandle(p R1)'
  ${EndIf}
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(TunvoraStillRunning)" /SD IDCANCEL IDRETRY ask
  DetailPrint "$(TunvoraStillRunning)"
  SetErrorLevel 2
  Abort
  gone:
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
!macroend

!insertmacro TunvoraRunning ""
!insertmacro TunvoraRunning "un."
!insertmacro EndRunningTunvora ""
!insertmacro EndRunningTunvora "un."

;--------------------------------
; Install

; NOTICE.txt is English with columns: in Persian and Arabic the licence box
; would align it right and break the columns apart.
Function NoticeLeftToRight
  ${If} "$(^RTL)" == 1
    FindWindow $0 "#32770" "" $HWNDPARENT
    GetDlgItem $0 $0 1000
    ; WS_EX_RIGHT | WS_EX_RTLREADING | WS_EX_LEFTSCROLLBAR off
    System::Call 'user32::GetWindowLongW(p r0, i -20) i.r1'
    IntOp $1 $1 & 0xFFFF8FFF
    System::Call 'user32::SetWindowLongW(p r0, i -20, i r1)'
    ; SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED: the scroll bar moves over
    System::Call 'user32::SetWindowPos(p r0, p 0, i 0, i 0, i 0, i 0, i 0x27)'
    ; PARAFORMAT: PFM_ALIGNMENT | PFM_RTLPARA, left aligned, not right-to-left
    System::Call '*(i 156, i 0x10008, &i2 0, &i2 0, i 0, i 0, i 0, &i2 1, &i2 0, &i128 0) p.r2'
    SendMessage $0 ${EM_SETSEL} 0 -1
    SendMessage $0 ${EM_SETPARAFORMAT} 0 $2
    SendMessage $0 ${EM_SETSEL} 0 0
    System::Free $2
  ${EndIf}
FunctionEnd

Section "Tunvora" SecMain
  SectionIn RO
SectionEnd

Section /o "$(SecDesktopName)" SecDesktop
SectionEnd

Section "-Install"
  SetRegView 64
  SetShellVarContext all
  ${If} ${FileExists} "$INSTDIR\tunvora.exe"
    Call EndRunningTunvora
  ${EndIf}
  ; The user's settings and token are the program's: an upgrade leaves them be.
  !insertmacro ApplyFootprint Put
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} "$(SecMainDesc)"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDesktop} "$(SecDesktopDesc)"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

!macro RequireAdmin
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP "$(NeedsAdmin)" /SD IDOK
    SetErrorLevel 740  ; ERROR_ELEVATION_REQUIRED
    Quit
  ${EndIf}
!macroend

Function .onInit
  SetRegView 64
  SetShellVarContext all
  !insertmacro MUI_LANGDLL_DISPLAY
  !insertmacro RequireAdmin
FunctionEnd

;--------------------------------
; Uninstall

Var RemoveUserData

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  !insertmacro MUI_UNGETLANGUAGE
  !insertmacro RequireAdmin
  StrCpy $RemoveUserData 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEUSERDATA" $1
  ${IfNot} ${Errors}
    StrCpy $RemoveUserData 1
  ${EndIf}
FunctionEnd

Function un.AskAboutUserData
  ${If} $RemoveUserData == 0
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(AskRemoveUserData)" IDNO keep
    StrCpy $RemoveUserData 1
    keep:
  ${EndIf}
FunctionEnd

; The kill switch's filters outlast the program: lift them with the core the
; program unpacked for this user, the one that set them. Any of its versions
; will do; a user who never connected has none.
Function un.LiftKillSwitch
  SetShellVarContext current
  FindFirst $0 $1 "$LOCALAPPDATA\Tunvora\bin\sing-box-*.exe"
  ${DoWhile} $1 != ""
    nsExec::Exec /TIMEOUT=30000 '"$LOCALAPPDATA\Tunvora\bin\$1" unblock'
    Pop $2
    ${If} $2 == 0
      ${Break}
    ${EndIf}
    FindNext $0 $1
  ${Loop}
  FindClose $0
  SetShellVarContext all
FunctionEnd

; What the program keeps for the user running the uninstaller.
Function un.RemoveUserData
  DeleteRegKey HKCU "${SETTINGS_KEY}"
  DeleteRegKey /ifempty HKCU "${SETTINGS_ORG_KEY}"
  Delete "$INSTDIR\Tunvora-*.log"  ; -logs writes them beside the program
  SetShellVarContext current
  Delete "$LOCALAPPDATA\kill-switch"
  SetShellVarContext all
  System::Call 'advapi32::CredDeleteW(w "${TOKEN_TARGET}", i ${CRED_TYPE_GENERIC}, i 0) i.r0'
FunctionEnd

Section "Uninstall"
  SetRegView 64
  SetShellVarContext all
  Call un.EndRunningTunvora
  Call un.LiftKillSwitch
  nsExec::Exec /TIMEOUT=30000 '"$SYSDIR\schtasks.exe" /Delete /TN Tunvora /F'
  Pop $0  ; no task: nothing to do
  !insertmacro ApplyFootprint Remove
  SetShellVarContext current
  RMDir /r "$LOCALAPPDATA\Tunvora\bin"  ; the unpacked core and driver library
  ; What the program makes for its notifications: its own Start-menu shortcut,
  ; which names it to Windows, and the icon they show.
  Delete "$SMPROGRAMS\Tunvora.lnk"
  RMDir /r "$APPDATA\Tunvora"
  ${If} $RemoveUserData == 1
    Call un.RemoveUserData
  ${EndIf}
  SetShellVarContext current
  RMDir "$LOCALAPPDATA\Tunvora"
  SetShellVarContext all
  RMDir "$INSTDIR"  ; kept logs or a tunvora.ini of the user's keep it
SectionEnd

