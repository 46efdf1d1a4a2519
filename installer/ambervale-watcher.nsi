; Per-user installer for Ambervale Watcher (no administrator rights).
;
;   makensis -DVERSION=0.1.4 -DBINDIR=path/with/the/two/exe -DICON=ambervale-well.ico [-DOUTFILE=...]
;            [-DACCOUNT_URL=https://...] [-DSIGN=scripts/sign-windows.sh] installer/ambervale-watcher.nsi
;
; scripts/build-installer.sh runs it so: ICON is the programs' icon (drawn by
; cmd/ambervale-watcher/make_icons.py), for the setup and the uninstaller;
;  ACCOUNT_URL is the service's account page
; that the code page names (kAccountPageURL in internal/localfiles/config.h);
; with SIGN, a command that signs the file it is given, the uninstaller is
; signed as makensis builds it (the setup writes it out as it is) and the
; setup when it is written.
;
; Pages: welcome (what this run will ask), WoW folder (the flavour folders
; found, the one with AmberVale.lua preselected; each choice named by its
; flavour, the path in the field), coupling code (names the account page;
; runs the installed `ambervale-watcher.exe couple` in the background and
; shows its output; the player may correct the code and try again), start
; at logon, files, finish (starts the background program while its box
; stays ticked). An installation over an earlier one keeps key, config,
; state and log; it asks for the WoW folder only when config.toml holds none that
; still exists, and then changes only `wow_root`.
;
; Silent mode (/S) takes the same answers as options:
;   /WOWROOT=<dir>   WoW folder (must hold WTF\Account); default: config.toml's, else the one found
;   /CODE=<code>     one-time coupling code, letters, digits and "-" (not needed when the device is coupled)
;   /SERVER=<url>    service URL (for tests)
;   /NOAUTOSTART     no start at logon (without it an upgrade keeps the earlier choice)
;   /LOG=<file>      log file (default %TEMP%\AmbervaleWatcher-Setup.log, UTF-16)
;   /UPDATE          the watcher's own update (with /S): only over an installed, coupled device and
;                    only to a newer version; config.toml stays as it is (no /WOWROOT, no code), the
;                    autostart choice too, and the watcher is started again afterwards in any case
; A failure writes the German message to the log, installs nothing and ends
; with exit code 2 (a wrong answer or a failed coupling), 3 (a newer version
; is installed), 4 (the console program runs from the install folder) or
; 5 (started as administrator).
;
; Uninstaller: removes program files, shortcuts (also the coupling entry
; of earlier versions), the logon entry and the
; uninstall entry; the player's data in %LOCALAPPDATA%\Ambervale\watcher stays
; unless /REMOVEDATA is given (silent) or the box is ticked.

Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION is missing: makensis -DVERSION=x.y.z -DBINDIR=dir"
!endif
!ifndef BINDIR
  !error "BINDIR is missing: the folder with ambervale-watcher.exe and ambervale-watcher-bg.exe"
!endif
!ifndef ICON
  !error "ICON is missing: the .ico file of the setup and the uninstaller"
!endif
!ifndef ACCOUNT_URL
  !error "ACCOUNT_URL is missing: the account page where a player makes a coupling code"
!endif
!ifndef OUTFILE
  !define OUTFILE "AmbervaleWatcher-Setup-${VERSION}.exe"
!endif

!include MUI2.nsh
!include nsDialogs.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh

!define PRODUCT "Ambervale Watcher"
!define PUBLISHER "Ambervale"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\AmbervaleWatcher"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
!define RUN_VALUE "AmbervaleWatcher"
!define DATADIR "$LOCALAPPDATA\Ambervale\watcher"
!define CONSOLE_EXE "ambervale-watcher.exe"
!define BG_EXE "ambervale-watcher-bg.exe"
!define SMDIR "$SMPROGRAMS\${PRODUCT}"
!define WOW_REG_KEY "SOFTWARE\WOW6432Node\Blizzard Entertainment\World of Warcraft"
; How long the coupling may take in all (the program itself gives up after 90 s).
!define COUPLE_LIMIT_MS 120000

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1031 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1031 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1031 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1031 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1031 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1031 "LegalCopyright" "Copyright (C) ${PUBLISHER}"
!ifdef SIGN
  !uninstfinalize '"${SIGN}" "%1"' = 0
  !finalize '"${SIGN}" "%1"' = 0
!endif

Var WowRoot
Var Code
Var Server
Var Autostart
Var Coupled      ; device.key holds a device ID
Var NeedWow      ; the WoW folder is asked for (and written by the installer when coupled)
Var WriteWow     ; the installer writes wow_root into config.toml
Var Upgrade      ; an earlier installation exists
Var Update       ; /UPDATE: the watcher installs a newer version of itself
Var Candidates   ; WoW folders found, "|a|b|"; those with an AmberVale.lua first
Var WithFile     ; found folders with an AmberVale.lua
Var WithoutFile  ; found folders without one
Var MainWithFile ; found main folders with several versions that have one
Var LogFile
Var RemoveData
Var Output
Var WasRunning
Var Installed
Var CreatedInstDir
Var CoupleProcess
Var CoupleStarted
Var CoupleFile
Var Handles      ; process handles found by FindProcesses, "h h h"
; page controls
Var CtlWow
Var CtlCode
Var CtlOutput
Var CtlAutostart
Var CtlRemoveData

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_UNABORTWARNING
!define MUI_ABORTWARNING_TEXT "Möchtest du die Installation von ${PRODUCT} wirklich abbrechen?"
!define MUI_UNABORTWARNING_TEXT "Möchtest du die Deinstallation von ${PRODUCT} wirklich abbrechen?"
!define MUI_WELCOMEPAGE_TEXT "Dieser Assistent richtet den ${PRODUCT} für deinen Windows-Benutzer ein. Er fragt nach deinem WoW-Ordner und einem Kopplungscode von deiner Ambervale-Konto-Seite. WoW darf dabei weiterlaufen.$\r$\n$\r$\nKlicke auf „Weiter“, um fortzufahren."
!define MUI_TEXT_INSTALLING_SUBTITLE "Bitte warte, während ${PRODUCT} installiert wird."
!define MUI_UNTEXT_UNINSTALLING_SUBTITLE "Bitte warte, während ${PRODUCT} entfernt wird."
!define MUI_UNTEXT_CONFIRM_SUBTITLE "${PRODUCT} wird von deinem Computer entfernt."
!define MUI_TEXT_FINISH_INFO_TEXT "${PRODUCT} ist installiert.$\r$\n$\r$\nKlicke auf „Fertigstellen“, um den Assistenten zu schließen."
!define MUI_PAGE_CUSTOMFUNCTION_SHOW WelcomePageShow
!insertmacro MUI_PAGE_WELCOME
Page custom WowPageShow WowPageLeave
Page custom CodePageShow CodePageLeave
Page custom AutostartPageShow AutostartPageLeave
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Ambervale Watcher jetzt im Hintergrund starten"
!define MUI_FINISHPAGE_RUN_FUNCTION StartBackground
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "${PRODUCT} wird aus diesem Ordner entfernt. Klicke auf „Weiter“, um fortzufahren."
!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.DataPageShow un.DataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "German"

LangString ^ClickNext ${LANG_GERMAN} "Klicke auf „Weiter“, um fortzufahren."
LangString ^ClickUninstall ${LANG_GERMAN} "Klicke auf „Deinstallieren“, um fortzufahren."

; ---------------------------------------------------------------------------
; Shared helpers

!define TrimQuotesAndBlanks "!insertmacro TrimQuotesAndBlanks"
!macro TrimQuotesAndBlanks var
  Push ${var}
  Call TrimQuotesAndBlanks
  Pop ${var}
!macroend

; The value of option NAME= in the command line $R0 (case-insensitive): the
; text after it up to the next " /" (or ' "/', the start of a quoted option)
; or the end, without surrounding quotes and blanks; empty when the option
; is missing. Unlike GetOptions, values may hold "/" (URLs, Z:/ paths).
!macro GetValueOption name out
  Push `${name}`
  Call GetValueOption
  Pop ${out}
!macroend

Function GetValueOption
  Exch $0
  Push $1
  Push $2
  ${WordReplace} "$R0" ' "/' " /" "+" $1
  ClearErrors
  ${WordFind} "$1" "$0" "E+1}" $1
  ${If} ${Errors}
    StrCpy $1 ""
  ${Else}
    ClearErrors
    ${WordFind} "$1" " /" "E+1{" $2
    ${IfNot} ${Errors}
      StrCpy $1 $2
    ${EndIf}
    ${TrimQuotesAndBlanks} $1
  ${EndIf}
  StrCpy $0 $1
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

!macro TrimQuotesAndBlanksFunction un
Function ${un}TrimQuotesAndBlanks
  Exch $0
  Push $1
  ${Do}
    StrCpy $1 $0 1
    ${If} $1 == '"'
    ${OrIf} $1 == " "
    ${OrIf} $1 == "$\t"
      StrCpy $0 $0 "" 1
    ${Else}
      ${Break}
    ${EndIf}
  ${Loop}
  ${Do}
    StrCpy $1 $0 1 -1
    ${If} $1 == '"'
    ${OrIf} $1 == " "
    ${OrIf} $1 == "$\t"
      StrCpy $0 $0 -1
    ${Else}
      ${Break}
    ${EndIf}
  ${Loop}
  Pop $1
  Exch $0
FunctionEnd
!macroend
!insertmacro TrimQuotesAndBlanksFunction ""

; A folder as the player or the registry gives it, in the form the program
; gets: without surrounding quotes and blanks and without trailing "\" or "/"
; (a quoted argument ending in "\" would end in a quote), except that a
; drive root stays "D:\".
!define NormalizeDir "!insertmacro NormalizeDir"
!macro NormalizeDir var
  Push ${var}
  Call NormalizeDir
  Pop ${var}
!macroend

Function NormalizeDir
  Exch $0
  Push $1
  ${TrimQuotesAndBlanks} $0
  ${Do}
    StrCpy $1 $0 1 -1
    ${If} $1 == "\"
    ${OrIf} $1 == "/"
      StrCpy $0 $0 -1
    ${Else}
      ${Break}
    ${EndIf}
  ${Loop}
  StrLen $1 $0
  ${If} $1 == 2
    StrCpy $1 $0 1 1
    ${If} $1 == ":"
      StrCpy $0 "$0\"
    ${EndIf}
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd

; $0 = "1" when the text $0 holds the part $1 (case-insensitive), else "0".
Function Contains
  Push $2
  Push $3
  Push $4
  StrLen $2 $1
  StrCpy $3 0
  ${Do}
    StrCpy $4 $0 $2 $3
    ${If} $4 == $1
      StrCpy $0 1
      Goto done
    ${EndIf}
    ${If} $4 == ""
      ${Break}
    ${EndIf}
    IntOp $3 $3 + 1
  ${Loop}
  StrCpy $0 0
done:
  Pop $4
  Pop $3
  Pop $2
FunctionEnd

; Appends one line to the log file (UTF-16 with byte order mark).
!macro LogLine text
  Push `${text}`
  Call LogLine
!macroend

Function LogLine
  Exch $0
  Push $1
  ${If} $LogFile != ""
    ClearErrors
    FileOpen $1 $LogFile a
    ${IfNot} ${Errors}
      FileSeek $1 0 END
      FileWriteUTF16LE /BOM $1 "$0$\r$\n"
      FileClose $1
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; FileRead decodes in the ANSI code page; the program's files and output are
; UTF-8. Turns the text in $0 back into its bytes and decodes them as UTF-8.
!macro FixUTF8Function un
Function ${un}FixUTF8
  Push $1
  Push $2
  System::Call 'kernel32::WideCharToMultiByte(i 0, i 0, w r0, i -1, p 0, i 0, p 0, p 0) i .r1'
  ${If} $1 > 0
    System::Alloc $1
    Pop $2
    System::Call 'kernel32::WideCharToMultiByte(i 0, i 0, w r0, i -1, p r2, i r1, p 0, p 0) i .r1'
    System::Call 'kernel32::MultiByteToWideChar(i 65001, i 0, p r2, i -1, w .r0, i ${NSIS_MAX_STRLEN})'
    System::Free $2
  ${EndIf}
  Pop $2
  Pop $1
FunctionEnd
!macroend
!insertmacro FixUTF8Function ""

; Writes the text $1 as UTF-8 to the open file $0.
Function WriteUTF8
  Push $2
  Push $3
  Push $4
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r1, i -1, p 0, i 0, p 0, p 0) i .r2'
  ${If} $2 > 1
    System::Alloc $2
    Pop $3
    System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r1, i -1, p r3, i r2, p 0, p 0) i .r2'
    IntOp $2 $2 - 1
    System::Call 'kernel32::WriteFile(p r0, p r3, i r2, *i .r4, p 0)'
    System::Free $3
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
FunctionEnd

; Sets $0 to "1" when the running setup was started elevated through "Als
; Administrator ausführen": a full token while User Account Control is on
; (without it, an administrator's programs all run so, and the profile is
; the player's own).
Function IsElevated
  Push $1
  Push $2
  Push $3
  StrCpy $0 0
  SetRegView 64
  ReadRegDWORD $1 HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System" "EnableLUA"
  SetRegView lastused
  ClearErrors
  ${If} $1 != 1
    Goto done
  ${EndIf}
  System::Call 'advapi32::OpenProcessToken(p -1, i 8, *p .r1) i .r3'
  ${If} $3 != 0
    ; TokenElevationType (18): 2 is TokenElevationTypeFull.
    System::Call 'advapi32::GetTokenInformation(p r1, i 18, *i .r2, i 4, *i .r3) i .r3'
    ${If} $3 != 0
    ${AndIf} $2 == 2
      StrCpy $0 1
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
done:
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Opens every process of this session whose program is the file $0 and puts
; their handles in $Handles (space-separated). Processes of the same name
; elsewhere (another folder, another session) are not touched.
!macro FindProcessesFunction un
Function ${un}FindProcesses
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  StrCpy $Handles ""
  System::Call 'kernel32::GetCurrentProcessId() i .r1'
  System::Call 'kernel32::ProcessIdToSessionId(i r1, *i .r8)'
  System::Alloc 65536
  Pop $2
  System::Call 'kernel32::K32EnumProcesses(p r2, i 65536, *i .r3) i .r4'
  ${If} $4 != 0
    IntOp $3 $3 / 4
    ${For} $4 0 $3
      ${If} $4 == $3
        ${Break}
      ${EndIf}
      IntOp $5 $4 * 4
      IntPtrOp $5 $2 + $5
      System::Call '*$5(i .r5)'
      System::Call 'kernel32::ProcessIdToSessionId(i r5, *i .r6) i .r7'
      ${If} $7 == 0
      ${OrIf} $6 != $8
        ${Continue}
      ${EndIf}
      ; PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE
      System::Call 'kernel32::OpenProcess(i 0x00101001, i 0, i r5) p .r6'
      ${If} $6 P= 0
        ${Continue}
      ${EndIf}
      System::Call 'kernel32::QueryFullProcessImageNameW(p r6, i 0, w .r7, *i ${NSIS_MAX_STRLEN}) i .r5'
      ${If} $5 != 0
      ${AndIf} $7 == $0
        StrCpy $Handles "$Handles $6"
      ${Else}
        System::Call 'kernel32::CloseHandle(p r6)'
      ${EndIf}
    ${Next}
  ${EndIf}
  System::Free $2
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Waits up to $0 ms until every process in $Handles has ended; $0 = "1" when
; all have.
Function ${un}WaitHandles
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $1 $0
  ${Do}
    StrCpy $0 1
    StrCpy $2 1
    ${Do}
      ${WordFind} "$Handles" " " "E+$2" $3
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      System::Call 'kernel32::WaitForSingleObject(p r3, i 0) i .r4'
      ${If} $4 != 0
        StrCpy $0 0
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
    ClearErrors
    ${If} $0 == 1
    ${OrIf} $1 <= 0
      ${Break}
    ${EndIf}
    Sleep 200
    IntOp $1 $1 - 200
  ${Loop}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Ends the processes in $Handles that still run and closes every handle.
Function ${un}EndHandles
  Push $2
  Push $3
  Push $4
  StrCpy $2 1
  ${Do}
    ClearErrors
    ${WordFind} "$Handles" " " "E+$2" $3
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    System::Call 'kernel32::WaitForSingleObject(p r3, i 0) i .r4'
    ${If} $4 != 0
      System::Call 'kernel32::TerminateProcess(p r3, i 1)'
      System::Call 'kernel32::WaitForSingleObject(p r3, i 10000)'
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r3)'
    IntOp $2 $2 + 1
  ${Loop}
  ClearErrors
  StrCpy $Handles ""
  Pop $4
  Pop $3
  Pop $2
FunctionEnd

; Stops the background program of this install folder so that its files can
; be replaced or removed. It is asked first, through its named stop event,
; and given up to 15 s to stop in order (log closed, lock released); only one
; that does not stop in that time, or a version without the stop event, is
; ended, by its process ID (its files are written atomically). The installer
; waits until the process has ended. $WasRunning tells whether one ran.
Function ${un}StopBackground
  Push $0
  Push $1
  StrCpy $WasRunning 0
  StrCpy $0 "$INSTDIR\${BG_EXE}"
  Call ${un}FindProcesses
  System::Call 'kernel32::OpenEventW(i 0x0002, i 0, w "Local\AmbervaleWatcherStop") p .r1'
  ${If} $1 P<> 0
    StrCpy $WasRunning 1
    System::Call 'kernel32::SetEvent(p r1)'
    System::Call 'kernel32::CloseHandle(p r1)'
    ; The watcher that held the event ends; its lock goes last.
    StrCpy $1 0
    ${Do}
      System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Local\AmbervaleWatcher") p .r0'
      ${If} $0 P= 0
        ${Break}
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r0)'
      ${If} $1 >= 75
        ${Break}
      ${EndIf}
      Sleep 200
      IntOp $1 $1 + 1
    ${Loop}
    StrCpy $0 5000
    ${If} $1 >= 75
      StrCpy $0 0
    ${EndIf}
    Call ${un}WaitHandles
    ${If} $0 == 1
    ${AndIf} $1 < 75
!if "${un}" == ""
      !insertmacro LogLine "laufender Watcher beendet"
!endif
    ${Else}
!if "${un}" == ""
      !insertmacro LogLine "Watcher reagiert nicht, wird abgebrochen"
!endif
    ${EndIf}
  ${ElseIf} $Handles != ""
    StrCpy $WasRunning 1
!if "${un}" == ""
    !insertmacro LogLine "Watcher ohne Stopp-Signal, wird beendet"
!endif
  ${EndIf}
  Call ${un}EndHandles
  Pop $1
  Pop $0
FunctionEnd

; A console copy of the program running from the install folder (a status
; window, a `run` in a console) keeps its file from being replaced: asks the
; player to close it; silent, ends with exit code 4.
Function ${un}CheckConsoleProgram
  Push $0
  ${Do}
    StrCpy $0 "$INSTDIR\${CONSOLE_EXE}"
    Call ${un}FindProcesses
    ${If} $Handles == ""
      ${Break}
    ${EndIf}
    StrCpy $0 ""
    Call ${un}CloseHandles
    ${If} ${Silent}
!if "${un}" == ""
      !insertmacro LogLine "FEHLER: ${CONSOLE_EXE} läuft noch aus $INSTDIR (zum Beispiel im Fenster „Ambervale Watcher Status“). Bitte schließe es und starte das Setup erneut."
!endif
      SetErrorLevel 4
      Quit
    ${EndIf}
    MessageBox MB_ICONEXCLAMATION|MB_RETRYCANCEL "${CONSOLE_EXE} läuft noch aus dem Programmordner (zum Beispiel im Fenster „Ambervale Watcher Status“ oder in einer Konsole). Bitte schließe dieses Fenster und klicke auf „Wiederholen“." IDRETRY +2
    Quit
  ${Loop}
  Pop $0
FunctionEnd

Function ${un}CloseHandles
  Push $2
  Push $3
  StrCpy $2 1
  ${Do}
    ClearErrors
    ${WordFind} "$Handles" " " "E+$2" $3
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r3)'
    IntOp $2 $2 + 1
  ${Loop}
  ClearErrors
  StrCpy $Handles ""
  Pop $3
  Pop $2
FunctionEnd
!macroend
!insertmacro FindProcessesFunction ""
!insertmacro FindProcessesFunction "un."

Function StartBackground
  Exec '"$INSTDIR\${BG_EXE}" run'
FunctionEnd

; ---------------------------------------------------------------------------
; WoW folders

; $0 = "1" when some WTF\Account\*\SavedVariables\AmberVale.lua exists below
; the folder $1, else "0".
Function HasAmberVale
  Push $2
  Push $3
  StrCpy $0 0
  ClearErrors
  FindFirst $2 $3 "$1\WTF\Account\*.*"
  ${DoUntil} ${Errors}
    ${If} $3 != "."
    ${AndIf} $3 != ".."
    ${AndIf} ${FileExists} "$1\WTF\Account\$3\SavedVariables\AmberVale.lua"
      StrCpy $0 1
      ${Break}
    ${EndIf}
    FindNext $2 $3
  ${Loop}
  FindClose $2
  ClearErrors
  Pop $3
  Pop $2
FunctionEnd

; $0 = "1" when the name of the folder $1 has the form _name_, as the game
; names its version folders, else "0".
Function IsVersionName
  Push $2
  Push $3
  StrCpy $0 0
  ${GetFileName} $1 $2
  StrLen $3 $2
  ${If} $3 >= 3
    StrCpy $3 $2 1
    ${If} $3 == "_"
      StrCpy $3 $2 "" -1
      ${If} $3 == "_"
        StrCpy $0 1
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
FunctionEnd

; $0 = the version's name for the player from the name of its folder $2, as
; the watcher gives it: "_retail_" is "Retail", "_classic_era_" "Classic
; Era", "_ptr_" "PTR".
Function VersionLabel
  Push $3
  Push $4
  Push $5
  StrCpy $0 $2
  ; A folder of another name keeps its name.
  StrLen $3 $2
  StrCpy $4 $2 1
  StrCpy $5 $2 "" -1
  ${If} $3 < 3
  ${OrIf} $4 != "_"
  ${OrIf} $5 != "_"
    Goto done
  ${EndIf}
  StrCpy $0 ""
  StrCpy $3 $2 "" 1
  StrCpy $3 $3 -1
  StrCpy $4 ""
  ${Do}
    StrCpy $5 $3 1
    StrCpy $3 $3 "" 1
    ${If} $5 == "_"
    ${OrIf} $5 == ""
      ${If} $4 != ""
        ; (StrCmp ignores case, as the watcher's words do.)
        ${If} $4 == "ptr"
          StrCpy $4 "PTR"
        ${ElseIf} $4 == "xptr"
          StrCpy $4 "XPTR"
        ${ElseIf} $4 == "ptr2"
          StrCpy $4 "PTR 2"
        ${Else}
          StrCpy $5 $4 1
          StrCpy $4 $4 "" 1
          System::Call 'user32::CharUpperW(w r5 r5)'
          StrCpy $4 "$5$4"
        ${EndIf}
        ${If} $0 != ""
          StrCpy $0 "$0 "
        ${EndIf}
        StrCpy $0 "$0$4"
        StrCpy $4 ""
      ${EndIf}
      ${If} $3 == ""
        ${Break}
      ${EndIf}
    ${Else}
      StrCpy $4 "$4$5"
    ${EndIf}
  ${Loop}
  ${If} $0 == ""
    StrCpy $0 $2
  ${EndIf}
done:
  Pop $5
  Pop $4
  Pop $3
FunctionEnd

; $0 = the names of the versions below the folder $1 that have an
; AmberVale.lua, ", " between them: the folder itself when it holds
; WTF\Account, else its version folders (_name_ with WTF\Account). $R9 = the
; number of version folders.
Function AddonVersions
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $4 ""
  StrCpy $R9 0
  ${If} ${FileExists} "$1\WTF\Account\*.*"
    StrCpy $R9 1
    Call HasAmberVale
    ${If} $0 == 1
      ${GetFileName} $1 $2
      Call VersionLabel
      StrCpy $4 $0
    ${EndIf}
  ${Else}
    StrCpy $3 $1
    ClearErrors
    FindFirst $2 $1 "$3\_*_"
    ${DoUntil} ${Errors}
      Push $2
      StrCpy $2 $1
      StrCpy $1 "$3\$1"
      ${If} ${FileExists} "$1\WTF\Account\*.*"
        IntOp $R9 $R9 + 1
        Call HasAmberVale
        ${If} $0 == 1
          Call VersionLabel
          ${If} $4 != ""
            StrCpy $4 "$4, "
          ${EndIf}
          StrCpy $4 "$4$0"
        ${EndIf}
      ${EndIf}
      Pop $2
      FindNext $2 $1
    ${Loop}
    FindClose $2
    ClearErrors
  ${EndIf}
  StrCpy $0 $4
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Notes the folder $1 when it holds WTF\Account and was not noted yet.
Function AddCandidate
  Push $0
  ${NormalizeDir} $1
  ${If} $1 != ""
  ${AndIf} ${FileExists} "$1\WTF\Account\*.*"
    StrCpy $0 "$WithFile$WithoutFile"
    Push $1
    StrCpy $1 "|$1|"
    Call Contains
    Pop $1
    ${If} $0 == 0
      Call HasAmberVale
      ${If} $0 == 1
        StrCpy $WithFile "$WithFile|$1|"
      ${Else}
        StrCpy $WithoutFile "$WithoutFile|$1|"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $0
FunctionEnd

; Notes the game folder $1 itself and each of its flavour folders (_xxx_).
Function ScanGameFolder
  Push $2
  Push $3
  Push $4
  ${NormalizeDir} $1
  StrCpy $4 $1
  Call AddCandidate
  ClearErrors
  FindFirst $2 $3 "$4\_*_"
  ${DoUntil} ${Errors}
    StrCpy $1 "$4\$3"
    Call AddCandidate
    FindNext $2 $3
  ${Loop}
  FindClose $2
  ClearErrors
  StrCpy $1 $4
  ; Several versions with the addon's file: the main folder watches them all.
  ${IfNot} ${FileExists} "$1\WTF\Account\*.*"
    Push $0
    Push $R9
    Call AddonVersions
    ${If} $0 != ""
      ${WordFind} $0 ", " "#" $0
      ${If} $0 > 1
        StrCpy $0 $MainWithFile
        Push $1
        StrCpy $1 "|$1|"
        Call Contains
        Pop $1
        ${If} $0 == 0
          StrCpy $MainWithFile "$MainWithFile|$1|"
        ${EndIf}
      ${EndIf}
    ${EndIf}
    Pop $R9
    Pop $0
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
FunctionEnd

Function ScanDrive
  ; $9 is the drive's root ("D:\").
  Push $1
  StrCpy $1 "$9World of Warcraft"
  Call ScanGameFolder
  StrCpy $1 "$9Games\World of Warcraft"
  Call ScanGameFolder
  StrCpy $1 "$9Program Files (x86)\World of Warcraft"
  Call ScanGameFolder
  StrCpy $1 "$9Program Files\World of Warcraft"
  Call ScanGameFolder
  Pop $1
  Push $0
FunctionEnd

; Looks for WoW folders where the game usually is: the game's install path
; in the registry (and the flavour folders beside it), both Program Files
; folders and the root of every fixed drive. Fills $Candidates: first the
; main folders with several versions that have an AmberVale.lua, then the
; version folders with one, then the others; sets $WowRoot to the first
; one, else empty.
Function FindWowRoots
  Push $0
  Push $1
  StrCpy $WithFile ""
  StrCpy $WithoutFile ""
  StrCpy $MainWithFile ""
  SetRegView 64
  ReadRegStr $1 HKLM "${WOW_REG_KEY}" "InstallPath"
  ${If} $1 == ""
    SetRegView 32
    ReadRegStr $1 HKLM "SOFTWARE\Blizzard Entertainment\World of Warcraft" "InstallPath"
  ${EndIf}
  SetRegView lastused
  ${NormalizeDir} $1
  ${If} $1 != ""
    Call AddCandidate
    ${GetParent} $1 $1
    Call ScanGameFolder
  ${EndIf}
  StrCpy $1 "$PROGRAMFILES32\World of Warcraft"
  Call ScanGameFolder
  StrCpy $1 "$PROGRAMFILES64\World of Warcraft"
  Call ScanGameFolder
  ${GetDrives} "HDD" ScanDrive
  StrCpy $Candidates "$MainWithFile$WithFile$WithoutFile"
  ${WordReplace} $Candidates "||" "|" "+" $Candidates
  ${WordFind} $Candidates "|" "+1" $WowRoot
  ${If} $Candidates == ""
    StrCpy $WowRoot ""
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; $0 = "1" when the folder $1 is a WoW folder: a version folder (it holds
; WTF\Account) or the game's main folder (version folders _name_ with
; WTF\Account below it), else "0".
Function IsWowFolder
  Push $R9
  StrCpy $0 0
  ${If} ${FileExists} "$1\WTF\Account\*.*"
    StrCpy $0 1
  ${ElseIf} $1 != ""
    Call AddonVersions
    StrCpy $0 0
    ${If} $R9 > 0
      StrCpy $0 1
    ${EndIf}
  ${EndIf}
  Pop $R9
FunctionEnd

; Sets $0 to an error text when $WowRoot is not a WoW folder, else to "".
; The texts are the watcher's (CheckWoWFolder) where they say the same.
Function CheckWowRoot
  Push $1
  StrCpy $1 $WowRoot
  ${If} $WowRoot == ""
    StrCpy $0 "Bitte gib den WoW-Ordner an."
  ${ElseIfNot} ${FileExists} "$WowRoot\*.*"
    StrCpy $0 "Den Ordner „$WowRoot“ gibt es nicht. Wähle den Ordner „World of Warcraft“ oder einen Versionsordner darin."
  ${Else}
    Call IsWowFolder
    ${If} $0 == 1
      StrCpy $0 ""
    ${Else}
      Call IsVersionName
      ${If} $0 == 1
        StrCpy $0 "Im Ordner „$WowRoot“ fehlt WTF\Account. Ist es der richtige Ordner, starte WoW einmal und melde dich mit einem Charakter an: dann legt das Spiel WTF\Account an."
      ${Else}
        StrCpy $0 "„$WowRoot“ ist kein WoW-Ordner: Er hat weder WTF\Account noch Versionsordner wie _retail_ oder _classic_. Wähle den Ordner „World of Warcraft“ oder einen Versionsordner darin."
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $1
FunctionEnd

; $0 = what the setup says about the WoW folder $WowRoot once it is one:
; for the main folder, the versions found with an AmberVale.lua (as the
; watcher says it); "" for a version folder. $1 = "1" when no version has
; the addon's file.
Function DescribeWowRoot
  Push $R9
  StrCpy $1 $WowRoot
  Call AddonVersions
  StrCpy $1 0
  ${If} $0 == ""
    StrCpy $1 1
  ${EndIf}
  ${If} ${FileExists} "$WowRoot\WTF\Account\*.*"
    StrCpy $0 ""
  ${ElseIf} $0 != ""
    StrCpy $0 "„$WowRoot“ ist der WoW-Hauptordner; AmberVale.lua gefunden für: $0."
  ${EndIf}
  Pop $R9
FunctionEnd

!define NO_ADDON_FILE "In „$WowRoot“ gibt es noch keine AmberVale.lua. Ist das Ambervale-Addon in dieser WoW-Version installiert und aktiviert, und hast du dich danach einmal mit einem Charakter eingeloggt? Der Watcher findet die Datei, sobald WoW sie schreibt (beim Ausloggen oder mit /reload)."

; ---------------------------------------------------------------------------
; Files of the data folder

; $Coupled = 1 when device.key holds a device ID other than 0.
Function ReadCoupled
  Push $0
  Push $1
  Push $2
  StrCpy $Coupled 0
  ClearErrors
  FileOpen $1 "${DATADIR}\device.key" r
  ${IfNot} ${Errors}
    ${Do}
      FileRead $1 $0
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      ClearErrors
      ${WordFind} $0 '"device_id":' "E+1}" $2
      ${IfNot} ${Errors}
        ${WordReplace} $2 "," "" "+" $2
        ${TrimQuotesAndBlanks} $2
        ${WordReplace} $2 "$\r" "" "+" $2
        ${WordReplace} $2 "$\n" "" "+" $2
        ${TrimQuotesAndBlanks} $2
        ${If} $2 != ""
        ${AndIf} $2 != "0"
        ${AndIf} $2 != "null"
          StrCpy $Coupled 1
        ${EndIf}
        ${Break}
      ${EndIf}
      ClearErrors
    ${Loop}
    FileClose $1
  ${EndIf}
  ClearErrors
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; $0 = config.toml's wow_root (a basic or a literal TOML string), or "".
Function ReadConfigWowRoot
  Push $1
  Push $2
  Push $3
  StrCpy $3 ""
  ClearErrors
  FileOpen $1 "${DATADIR}\config.toml" r
  ${IfNot} ${Errors}
    ${Do}
      FileRead $1 $0
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      Call FixUTF8
      ${TrimQuotesAndBlanks} $0
      StrCpy $2 $0 8
      ${If} $2 == "wow_root"
        ${WordFind} $0 "=" "+1}" $0
        ${WordReplace} $0 "$\r" "" "+" $0
        ${WordReplace} $0 "$\n" "" "+" $0
        ${Do}
          StrCpy $2 $0 1
          ${If} $2 != " "
          ${AndIf} $2 != "$\t"
            ${Break}
          ${EndIf}
          StrCpy $0 $0 "" 1
        ${Loop}
        StrCpy $2 $0 1
        StrCpy $0 $0 "" 1
        ${If} $2 == "'"
          ; A literal string: everything up to the next quote.
          ${WordFind} $0 "'" "+1{" $3
        ${ElseIf} $2 == '"'
          ; A basic string (no Windows path holds a quote).
          ${WordFind} $0 '"' "+1{" $0
          ${WordReplace} $0 "\\" "\" "+" $0
          StrCpy $3 $0
        ${EndIf}
        ${Break}
      ${EndIf}
    ${Loop}
    FileClose $1
  ${EndIf}
  ClearErrors
  StrCpy $0 $3
  ${NormalizeDir} $0
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Writes $WowRoot as wow_root into config.toml and leaves every other line as
; it is; without a config.toml, writes one with the folder (and /SERVER=).
; Replaced atomically; the new file takes the data folder's private rights.
Function WriteConfigWowRoot
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $4 $WowRoot
  ${WordReplace} $4 "\" "\\" "+" $4
  StrCpy $4 'wow_root = "$4"$\n'
  CreateDirectory "${DATADIR}"
  ClearErrors
  FileOpen $0 "${DATADIR}\config.toml.setup" w
  ${If} ${Errors}
    !insertmacro LogLine "FEHLER: ${DATADIR}\config.toml.setup kann nicht geschrieben werden."
    Goto done
  ${EndIf}
  StrCpy $3 0  ; 1 once the wow_root line is written
  ClearErrors
  FileOpen $2 "${DATADIR}\config.toml" r
  ${IfNot} ${Errors}
    ${Do}
      FileRead $2 $5
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      Push $0
      StrCpy $0 $5
      Call FixUTF8
      StrCpy $5 $0
      ${TrimQuotesAndBlanks} $0
      StrCpy $1 $0 8
      StrCpy $0 $0 1
      ${If} $1 == "wow_root"
        StrCpy $1 "key"
      ${ElseIf} $0 == "["
        StrCpy $1 "table"
      ${EndIf}
      Pop $0
      ${If} $1 == "key"
        ; The old value goes; the new one takes its place.
        ${If} $3 == 0
          StrCpy $1 $4
          Call WriteUTF8
          StrCpy $3 1
        ${EndIf}
      ${Else}
        ${If} $1 == "table"
        ${AndIf} $3 == 0
          ; Top-level keys come before the first table.
          StrCpy $1 $4
          Call WriteUTF8
          StrCpy $3 1
        ${EndIf}
        StrCpy $1 $5 1 -1
        ${If} $1 != "$\n"
          StrCpy $5 "$5$\n"
        ${EndIf}
        StrCpy $1 $5
        Call WriteUTF8
      ${EndIf}
      ClearErrors
    ${Loop}
    FileClose $2
  ${Else}
    StrCpy $1 "# Ambervale Watcher configuration$\n"
    Call WriteUTF8
    ${If} $Server != ""
      StrCpy $1 'server_url = "$Server"$\n'
      Call WriteUTF8
    ${EndIf}
  ${EndIf}
  ${If} $3 == 0
    StrCpy $1 $4
    Call WriteUTF8
  ${EndIf}
  FileClose $0
  ; MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
  System::Call 'kernel32::MoveFileExW(w "${DATADIR}\config.toml.setup", w "${DATADIR}\config.toml", i 9) i .r1'
  ${If} $1 == 0
    Delete "${DATADIR}\config.toml.setup"
    !insertmacro LogLine "FEHLER: config.toml konnte nicht ersetzt werden."
  ${Else}
    !insertmacro LogLine "WoW-Ordner in config.toml eingetragen: $WowRoot"
  ${EndIf}
done:
  ClearErrors
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; ---------------------------------------------------------------------------
; Coupling

; $0 = "" when $Code has the form of a coupling code (letters, digits and
; "-"), else the message.
Function CheckCode
  Push $1
  Push $2
  Push $3
  StrCpy $0 ""
  ${If} $Code == ""
    StrCpy $0 "Bitte gib den Kopplungscode ein."
  ${Else}
    StrCpy $2 0
    ${Do}
      StrCpy $1 $Code 1 $2
      ${If} $1 == ""
        ${Break}
      ${EndIf}
      StrCpy $3 "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-"
      Push $0
      StrCpy $0 $3
      Push $1
      Call Contains
      Pop $1
      StrCpy $3 $0
      Pop $0
      ${If} $3 == 0
        StrCpy $0 "Der Kopplungscode besteht nur aus Buchstaben, Ziffern und „-“ (zum Beispiel ABCD-1234). Bitte prüfe deine Eingabe."
        ${Break}
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Puts the console program into the install folder (noting whether the
; folder was made for it, so that a failed or cancelled setup removes it
; again) and starts `couple` there without a window, its output going to a
; file. $CoupleProcess is the process handle, 0 when it could not start.
Function StartCouple
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    StrCpy $CreatedInstDir 1
  ${EndIf}
  SetOutPath $INSTDIR
  SetOverwrite on
  File "${BINDIR}\${CONSOLE_EXE}"
  InitPluginsDir
  StrCpy $CoupleFile "$PLUGINSDIR\couple.txt"
  Delete $CoupleFile
  ; --wow-root "D:\\": a backslash before the closing quote is doubled.
  StrCpy $2 $WowRoot 1 -1
  StrCpy $3 $WowRoot
  ${If} $2 == "\"
    StrCpy $3 "$3\"
  ${EndIf}
  StrCpy $1 '"$INSTDIR\${CONSOLE_EXE}" couple --code $Code --wow-root "$3"'
  ${If} $Server != ""
    StrCpy $1 '$1 --server "$Server"'
  ${EndIf}
  !insertmacro LogLine "couple: --code ******** --wow-root $WowRoot"
  ; An inheritable handle for the output (SECURITY_ATTRIBUTES, 64-bit layout).
  System::Call '*(i 24, i 0, p 0, i 1, i 0) p .r2'
  System::Call 'kernel32::CreateFileW(w "$CoupleFile", i 0x40000000, i 3, p r2, i 2, i 0x80, p 0) p .r3'
  System::Free $2
  StrCpy $CoupleProcess 0
  ${If} $3 P<> -1
    ; STARTUPINFOW: STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW, SW_HIDE.
    System::Call '*(i 104, i 0, p 0, p 0, p 0, i 0, i 0, i 0, i 0, i 0, i 0, i 0, i 0x101, &i2 0, &i2 0, i 0, p 0, p 0, p r3, p r3) p .r2'
    System::Call '*(p 0, p 0, i 0, i 0) p .r4'
    ; CREATE_NO_WINDOW
    System::Call 'kernel32::CreateProcessW(p 0, w r1, p 0, p 0, i 1, i 0x08000000, p 0, w "$INSTDIR", p r2, p r4) i .r0'
    ${If} $0 != 0
      System::Call '*$4(p .r0, p .r1)'
      System::Call 'kernel32::CloseHandle(p r1)'
      StrCpy $CoupleProcess $0
    ${EndIf}
    System::Free $2
    System::Free $4
    System::Call 'kernel32::CloseHandle(p r3)'
  ${EndIf}
  System::Call 'kernel32::GetTickCount() i .r0'
  StrCpy $CoupleStarted $0
  SetOutPath $TEMP
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; After `couple` has ended (or did not start: $CoupleProcess 0): $0 = its
; exit code (0 = coupled), $Output = its German output. A coupling that
; saved the key but not its settings counts as done: the installer writes
; the WoW folder itself.
Function FinishCouple
  Push $1
  Push $2
  StrCpy $2 1
  ${If} $CoupleProcess P<> 0
    System::Call 'kernel32::GetExitCodeProcess(p $CoupleProcess, *i .r2)'
    System::Call 'kernel32::CloseHandle(p $CoupleProcess)'
    StrCpy $CoupleProcess 0
  ${Else}
    StrCpy $Output "Das Programm ${CONSOLE_EXE} konnte nicht gestartet werden."
  ${EndIf}
  ; A console host may still hold the file open for writing (Wine's does
  ; for a while); a copy can be read.
  Delete "$CoupleFile.read"
  CopyFiles /SILENT $CoupleFile "$CoupleFile.read"
  ClearErrors
  FileOpen $1 "$CoupleFile.read" r
  ${IfNot} ${Errors}
    StrCpy $Output ""
    ${Do}
      FileRead $1 $0
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      Call FixUTF8
      ${WordReplace} $0 "$\r" "" "+" $0
      ${WordReplace} $0 "$\n" "" "+" $0
      StrCpy $Output "$Output$0$\r$\n"
    ${Loop}
    FileClose $1
  ${EndIf}
  ClearErrors
  StrCpy $0 $2
  !insertmacro LogLine "$Output"
  !insertmacro LogLine "couple: Exit-Code $0"
  ${If} $0 != 0
    Call ReadCoupled
    ${If} $Coupled == 1
      StrCpy $Output "$Output$\r$\nDein Gerät ist trotzdem mit deinem Ambervale-Konto gekoppelt; nur die Einstellungen wurden nicht vollständig gespeichert. Das Setup trägt den WoW-Ordner selbst ein, ein neuer Code ist nicht nötig."
      !insertmacro LogLine "gekoppelt, das Setup schreibt den WoW-Ordner selbst"
      StrCpy $WriteWow 1
      StrCpy $0 0
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
FunctionEnd

; A setup that ends without installing removes the program it put into the
; install folder for the coupling.
Function RemoveCoupleCopy
  ${If} $Installed != 1
  ${AndIf} $CreatedInstDir == 1
    Delete "$INSTDIR\${CONSOLE_EXE}"
    RMDir "$INSTDIR"
  ${EndIf}
FunctionEnd

!macro SilentFail code text
  !insertmacro LogLine "FEHLER: ${text}"
  Call RemoveCoupleCopy
  SetErrorLevel ${code}
  Quit
!macroend

; ---------------------------------------------------------------------------
; Installer

Function .onInit
  SetShellVarContext current
  StrCpy $Coupled 0
  StrCpy $NeedWow 1
  StrCpy $WriteWow 0
  StrCpy $Installed 0
  StrCpy $CreatedInstDir 0
  StrCpy $CoupleProcess 0
  ${GetParameters} $R0
  !insertmacro GetValueOption "/LOG=" $LogFile
  ${If} $LogFile == ""
    StrCpy $LogFile "$TEMP\AmbervaleWatcher-Setup.log"
  ${EndIf}
  !insertmacro LogLine "${PRODUCT} Setup ${VERSION}"
  !insertmacro GetValueOption "/CODE=" $Code
  !insertmacro GetValueOption "/WOWROOT=" $R1
  !insertmacro GetValueOption "/SERVER=" $Server

  ; Started through "Als Administrator ausführen", the setup would install
  ; for the administrator and start a watcher that later setups cannot stop.
  Call IsElevated
  ${If} $0 == 1
    StrCpy $0 "Dieses Setup installiert nur für deinen eigenen Windows-Benutzer und braucht keine Administratorrechte. Bitte starte es ohne „Als Administrator ausführen“, mit einem Doppelklick."
    ${If} ${Silent}
      !insertmacro SilentFail 5 "$0"
    ${EndIf}
    MessageBox MB_ICONSTOP|MB_OK "$0"
    Quit
  ${EndIf}

  ; An earlier installation: its version, its autostart choice.
  StrCpy $Upgrade 0
  StrCpy $Autostart 1
  StrCpy $Update 0
  ${If} ${Silent}
    ClearErrors
    ${GetOptions} $R0 "/UPDATE" $R2
    ${IfNot} ${Errors}
      StrCpy $Update 1
    ${EndIf}
    ClearErrors
  ${EndIf}
  ReadRegStr $0 HKCU "${UNINST_KEY}" "DisplayVersion"
  ${If} $Update == 1
    ${If} $0 == ""
      !insertmacro SilentFail 2 "Kein installierter Ambervale Watcher gefunden; /UPDATE aktualisiert nur eine bestehende Installation."
    ${EndIf}
    ${VersionCompare} "$0" "${VERSION}" $1
    ${If} $1 != 2
      !insertmacro SilentFail 3 "Installiert ist bereits Version $0; das Update auf ${VERSION} ist nicht neuer und wird nicht installiert."
    ${EndIf}
    !insertmacro LogLine "Update von $0 auf ${VERSION}"
  ${EndIf}
  ${If} $0 != ""
    StrCpy $Upgrade 1
    ${VersionCompare} "$0" "${VERSION}" $1
    ${If} $1 == 1
      ${If} ${Silent}
        !insertmacro SilentFail 3 "Installiert ist bereits die neuere Version $0; die ältere Version ${VERSION} wird ohne Rückfrage nicht installiert."
      ${EndIf}
      MessageBox MB_ICONQUESTION|MB_YESNO|MB_DEFBUTTON2 "Installiert ist bereits die neuere Version $0. Möchtest du wirklich die ältere Version ${VERSION} installieren?" IDYES +2
      Quit
    ${EndIf}
    ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
    ${If} $0 == ""
      StrCpy $Autostart 0
    ${Else}
      ; Turned off in Task Manager: StartupApproved\Run holds the value with
      ; an odd first byte.
      System::Call '*(&i12 0) p .r1'
      System::Call 'advapi32::RegGetValueW(p 0x80000001, w "${APPROVED_KEY}", w "${RUN_VALUE}", i 0x08, p 0, p r1, *i 12) i .r0'
      ${If} $0 == 0
        System::Call '*$1(&i1 .r0)'
        IntOp $0 $0 & 1
        ${If} $0 == 1
          StrCpy $Autostart 0
        ${EndIf}
      ${EndIf}
      System::Free $1
    ${EndIf}
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/NOAUTOSTART" $R2
  ${IfNot} ${Errors}
    StrCpy $Autostart 0
  ${EndIf}
  ClearErrors

  Call CheckConsoleProgram

  ; A coupled device keeps its key: the code page is skipped, and so is the
  ; folder page while config.toml names a WoW folder that still exists.
  Call ReadCoupled
  Call ReadConfigWowRoot
  StrCpy $R3 $0
  StrCpy $1 $R3
  Call IsWowFolder
  StrCpy $R4 $0
  Call FindWowRoots
  ${If} $R1 != ""
    ; /WOWROOT= decides.
    StrCpy $WowRoot $R1
    ${NormalizeDir} $WowRoot
    StrCpy $WriteWow $Coupled
  ${ElseIf} $Coupled == 1
  ${AndIf} $R3 != ""
  ${AndIf} $R4 == 1
    StrCpy $WowRoot $R3
    StrCpy $NeedWow 0
  ${ElseIf} $Coupled == 1
    StrCpy $WriteWow 1
    ${If} $WowRoot == ""
      StrCpy $WowRoot $R3
    ${EndIf}
  ${EndIf}
  ${If} $Update == 1
    ; An update never couples and never changes config.toml.
    ${If} $Coupled == 0
      !insertmacro SilentFail 2 "Dieses Gerät ist nicht gekoppelt; ein Update koppelt nicht. Bitte starte das Setup mit einem Doppelklick."
    ${EndIf}
    StrCpy $NeedWow 0
    StrCpy $WriteWow 0
  ${EndIf}
  !insertmacro LogLine "gekoppelt: $Coupled, WoW-Ordner: $WowRoot (gefunden: $Candidates)"

  ${If} ${Silent}
    ${If} $NeedWow == 1
      Call CheckWowRoot
      ${If} $0 != ""
        !insertmacro SilentFail 2 "$0"
      ${EndIf}
      Call DescribeWowRoot
      ${If} $1 == 1
        !insertmacro LogLine "HINWEIS: ${NO_ADDON_FILE}"
      ${ElseIf} $0 != ""
        !insertmacro LogLine "$0"
      ${EndIf}
    ${EndIf}
    ${If} $Coupled == 0
      Call CheckCode
      ${If} $0 != ""
        ${If} $Code == ""
          StrCpy $0 "Kein Kopplungscode angegeben (/CODE=...)."
        ${EndIf}
        !insertmacro SilentFail 2 "$0"
      ${EndIf}
      Call StartCouple
      ${If} $CoupleProcess P<> 0
        System::Call 'kernel32::WaitForSingleObject(p $CoupleProcess, i ${COUPLE_LIMIT_MS}) i .r0'
        ${If} $0 != 0
          System::Call 'kernel32::TerminateProcess(p $CoupleProcess, i 1)'
        ${EndIf}
      ${EndIf}
      Call FinishCouple
      ${If} $0 != 0
        !insertmacro SilentFail 2 "Kopplung fehlgeschlagen, nichts installiert."
      ${EndIf}
      StrCpy $Coupled 1
    ${EndIf}
  ${EndIf}
FunctionEnd

Function .onGUIEnd
  Call RemoveCoupleCopy
FunctionEnd

; The welcome page says what this run asks: an upgrade of a coupled device
; with its WoW folder in config.toml asks neither for the folder nor for a
; code.
Function WelcomePageShow
  ${If} $Upgrade == 1
    StrCpy $0 "Dieser Assistent aktualisiert den ${PRODUCT} auf Version ${VERSION}. Kopplung, Einstellungen, Upload-Stand und Log bleiben erhalten; ein laufender Watcher wird dafür kurz beendet."
  ${Else}
    StrCpy $0 "Dieser Assistent richtet den ${PRODUCT} für deinen Windows-Benutzer ein."
  ${EndIf}
  ${If} $Coupled == 0
    StrCpy $0 "$0 Er fragt nach deinem WoW-Ordner und einem Kopplungscode von deiner Ambervale-Konto-Seite."
  ${ElseIf} $NeedWow == 1
    StrCpy $0 "$0 Dein Gerät ist schon gekoppelt; er fragt nur nach deinem WoW-Ordner."
  ${Else}
    StrCpy $0 "$0 Dein Gerät ist schon gekoppelt, und dein WoW-Ordner ist eingetragen: er fragt nur, ob der Watcher bei der Windows-Anmeldung starten soll."
  ${EndIf}
  ${NSD_SetText} $mui.WelcomePage.Text "$0 WoW darf dabei weiterlaufen.$\r$\n$\r$\nKlicke auf „Weiter“, um fortzufahren."
FunctionEnd

Function WowPageShow
  ${If} $NeedWow == 0
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "WoW-Ordner" "Wo ist World of Warcraft installiert?"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 26u "Wähle den Ordner „World of Warcraft“ (dann jede Version darin) oder den Ordner einer WoW-Version, in dem der Unterordner WTF\Account liegt (z. B. ...\World of Warcraft\_retail_). Dort findet der Watcher die Datei AmberVale.lua jedes Accounts."
  Pop $0
  ; The flavour folders found, each a choice that fills in the field.
  StrCpy $R5 30
  ${WordFind} $Candidates "|" "#" $R4
  ${If} $Candidates != ""
  ${AndIf} $R4 > 1
    ${For} $R6 1 $R4
      ${If} $R6 > 5
        ${Break}
      ${EndIf}
      ${WordFind} $Candidates "|" "+$R6" $R7
      Call ChoiceName
      StrCpy $1 $R7
      Call HasAmberVale
      ${IfNot} ${FileExists} "$R7\WTF\Account\*.*"
        Push $R9
        Call AddonVersions
        Pop $R9
        StrCpy $R8 "$R8 (AmberVale.lua gefunden für: $0)"
      ${ElseIf} $0 == 1
        StrCpy $R8 "$R8 (AmberVale.lua gefunden)"
      ${Else}
        StrCpy $R8 "$R8 (noch keine AmberVale.lua)"
      ${EndIf}
      ${NSD_CreateRadioButton} 0 $R5u 100% 11u "$R8"
      Pop $0
      nsDialogs::SetUserData $0 $R7
      ${NSD_OnClick} $0 WowChoice
      ${If} $R7 == $WowRoot
        ${NSD_Check} $0
      ${EndIf}
      IntOp $R5 $R5 + 12
    ${Next}
    IntOp $R5 $R5 + 2
  ${EndIf}
  ${NSD_CreateDirRequest} 0 $R5u 80% 13u "$WowRoot"
  Pop $CtlWow
  IntOp $R5 $R5 - 1
  ${NSD_CreateBrowseButton} 82% $R5u 18% 15u "Durchsuchen …"
  Pop $0
  ${NSD_OnClick} $0 WowBrowse
  nsDialogs::Show
FunctionEnd

; $R8 = the name of the choice for the folder $R7: its own name (the
; flavour, "_retail_"); when another folder found has the same name, with
; the folder that holds the game folder ("_retail_ unter C:\Program Files
; (x86)"); a drive root is named by itself. The path is the field's: a deep
; install path would not fit on one line.
Function ChoiceName
  Push $0
  Push $1
  Push $2
  ${GetFileName} $R7 $R8
  ${If} $R8 == ""
    StrCpy $R8 $R7
  ${Else}
    StrCpy $0 0
    ${For} $1 1 $R4
      ${WordFind} $Candidates "|" "+$1" $2
      ${GetFileName} $2 $2
      ${If} $2 == $R8
        IntOp $0 $0 + 1
      ${EndIf}
    ${Next}
    ${If} $0 > 1
      ${GetParent} $R7 $0
      ${GetParent} $0 $0
      ${If} $0 == ""
        ${GetParent} $R7 $0
      ${EndIf}
      StrCpy $R8 "$R8 unter $0"
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function WowChoice
  Pop $0
  nsDialogs::GetUserData $0
  Pop $0
  ${NSD_SetText} $CtlWow $0
FunctionEnd

Function WowBrowse
  Pop $0
  ${NSD_GetText} $CtlWow $0
  nsDialogs::SelectFolderDialog "WoW-Ordner wählen" $0
  Pop $0
  ${If} $0 != "error"
    ${NormalizeDir} $0
    ${NSD_SetText} $CtlWow $0
  ${EndIf}
FunctionEnd

Function WowPageLeave
  ${NSD_GetText} $CtlWow $WowRoot
  ${NormalizeDir} $WowRoot
  ${NSD_SetText} $CtlWow $WowRoot
  Call CheckWowRoot
  ${If} $0 != ""
    MessageBox MB_ICONEXCLAMATION|MB_OK $0
    Abort
  ${EndIf}
  Call DescribeWowRoot
  ${If} $1 == 1
    MessageBox MB_ICONQUESTION|MB_YESNO "${NO_ADDON_FILE}$\r$\n$\r$\nMit diesem Ordner weitermachen?" IDYES +2
    Abort
  ${ElseIf} $0 != ""
    MessageBox MB_ICONINFORMATION|MB_OK "$0"
  ${EndIf}
  StrCpy $WriteWow $Coupled
FunctionEnd

Function CodePageShow
  ${If} $Coupled == 1
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Kopplung" "Dieses Gerät mit deinem Ambervale-Konto koppeln"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 18u "Erzeuge auf deiner Ambervale-Konto-Seite einen Kopplungscode (10 Minuten gültig, nur einmal verwendbar) und trage ihn hier ein. Mit „Weiter“ wird das Gerät gekoppelt."
  Pop $0
  ${NSD_CreateLabel} 0 21u 18% 10u "Konto-Seite:"
  Pop $0
  ${NSD_CreateLink} 18% 21u 82% 10u "${ACCOUNT_URL}"
  Pop $0
  ${NSD_OnClick} $0 OpenAccountPage
  ${NSD_CreateLabel} 0 37u 18% 10u "Kopplungscode:"
  Pop $0
  ${NSD_CreateText} 18% 35u 42% 13u "$Code"
  Pop $CtlCode
  StrCpy $0 $Output
  ${If} $0 == ""
    StrCpy $0 "Hier erscheint die Antwort des Watchers, sobald du auf „Weiter“ klickst."
  ${EndIf}
  nsDialogs::CreateControl EDIT ${DEFAULT_STYLES}|${WS_TABSTOP}|${WS_VSCROLL}|${ES_MULTILINE}|${ES_READONLY}|${ES_AUTOVSCROLL} ${WS_EX_CLIENTEDGE} 0 54u 100% 82u "$0"
  Pop $CtlOutput
  nsDialogs::Show
  ${NSD_KillTimer} CouplePoll
FunctionEnd

Function OpenAccountPage
  Pop $0
  ExecShell "open" "${ACCOUNT_URL}"
FunctionEnd

!macro EnableWizard on
  GetDlgItem $1 $HWNDPARENT 1
  EnableWindow $1 ${on}
  GetDlgItem $1 $HWNDPARENT 2
  EnableWindow $1 ${on}
  GetDlgItem $1 $HWNDPARENT 3
  EnableWindow $1 ${on}
  EnableWindow $CtlCode ${on}
!macroend

; "Weiter" starts the coupling and stays on the page; a timer watches it, so
; the window keeps answering. Once coupled, the timer moves on to the next
; page, and this function lets it.
Function CodePageLeave
  ${If} $Coupled == 1
    Return
  ${EndIf}
  ${NSD_GetText} $CtlCode $Code
  ${TrimQuotesAndBlanks} $Code
  Call CheckCode
  ${If} $0 != ""
    MessageBox MB_ICONEXCLAMATION|MB_OK $0
    Abort
  ${EndIf}
  ${NSD_SetText} $CtlOutput "Kopplung läuft …"
  !insertmacro EnableWizard 0
  Call StartCouple
  ${NSD_CreateTimer} CouplePoll 250
  Abort
FunctionEnd

Function CouplePoll
  ${If} $CoupleProcess P<> 0
    System::Call 'kernel32::WaitForSingleObject(p $CoupleProcess, i 0) i .r0'
    ${If} $0 != 0
      System::Call 'kernel32::GetTickCount() i .r0'
      IntOp $0 $0 - $CoupleStarted
      ${If} $0 < ${COUPLE_LIMIT_MS}
        Return
      ${EndIf}
      System::Call 'kernel32::TerminateProcess(p $CoupleProcess, i 1)'
      System::Call 'kernel32::WaitForSingleObject(p $CoupleProcess, i 5000)'
    ${EndIf}
  ${EndIf}
  ${NSD_KillTimer} CouplePoll
  Call FinishCouple
  ${NSD_SetText} $CtlOutput $Output
  !insertmacro EnableWizard 1
  ${If} $0 != 0
    MessageBox MB_ICONEXCLAMATION|MB_OK "Die Kopplung ist fehlgeschlagen. Bitte prüfe den Code oder erzeuge auf der Konto-Seite einen neuen und klicke erneut auf „Weiter“."
    Return
  ${EndIf}
  StrCpy $Coupled 1
  MessageBox MB_ICONINFORMATION|MB_OK $Output
  SendMessage $HWNDPARENT 0x408 1 0
FunctionEnd

Function AutostartPageShow
  !insertmacro MUI_HEADER_TEXT "Autostart" "Den Watcher bei der Anmeldung starten"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 40u "Der Watcher läuft im Hintergrund, ohne Fenster, mit einem Symbol im Infobereich der Taskleiste. Er prüft alle 30 Sekunden die SavedVariables und lädt neue Ereignisse hoch. Ohne Autostart musst du ihn nach jeder Anmeldung selbst starten (Startmenü)."
  Pop $0
  ${NSD_CreateCheckbox} 0 44u 100% 12u "Ambervale Watcher bei der Windows-Anmeldung starten"
  Pop $CtlAutostart
  ${If} $Autostart == 1
    ${NSD_Check} $CtlAutostart
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function AutostartPageLeave
  ${NSD_GetState} $CtlAutostart $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Autostart 1
  ${Else}
    StrCpy $Autostart 0
  ${EndIf}
FunctionEnd

Section "Ambervale Watcher" SecMain
  SectionIn RO
  SetShellVarContext current
  Call StopBackground
  SetOutPath $INSTDIR
  SetOverwrite on
  File "${BINDIR}\${CONSOLE_EXE}"
  File "${BINDIR}\${BG_EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  StrCpy $Installed 1

  ${If} $WriteWow == 1
    Call WriteConfigWowRoot
  ${EndIf}

  CreateDirectory "${SMDIR}"
  CreateShortcut "${SMDIR}\Ambervale Watcher Status.lnk" "$SYSDIR\cmd.exe" '/k ""$INSTDIR\${CONSOLE_EXE}" status"' "$INSTDIR\${CONSOLE_EXE}" 0
  ; Coupling anew is the tray's "Neu koppeln …"; earlier versions had an
  ; entry for it, which only told a coupled device to use --force.
  Delete "${SMDIR}\Ambervale Watcher koppeln.lnk"
  CreateShortcut "${SMDIR}\Ambervale Watcher starten.lnk" "$INSTDIR\${BG_EXE}" "run" "$INSTDIR\${BG_EXE}" 0
  CreateShortcut "${SMDIR}\Ambervale-Ordner öffnen.lnk" "$WINDIR\explorer.exe" '"${DATADIR}"'
  CreateShortcut "${SMDIR}\Ambervale Watcher deinstallieren.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${CONSOLE_EXE}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"

  ${If} $Autostart == 1
    WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${BG_EXE}" run'
    ; An entry turned off in Task Manager would keep it from starting.
    DeleteRegValue HKCU "${APPROVED_KEY}" "${RUN_VALUE}"
  ${Else}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
  !insertmacro LogLine "installiert nach $INSTDIR (Autostart $Autostart)"
  ; The finish page offers the start; without pages a watcher that was
  ; stopped for the upgrade runs on with the new files, and after the
  ; watcher's own update one runs in any case (it may have ended before the
  ; setup came to stop it).
  ${If} ${Silent}
  ${AndIf} $WasRunning == 1
  ${OrIf} $Update == 1
    Call StartBackground
    !insertmacro LogLine "Watcher wieder gestartet"
  ${EndIf}
SectionEnd

; ---------------------------------------------------------------------------
; Uninstaller

Function un.onInit
  SetShellVarContext current
  Call un.CheckConsoleProgram
  StrCpy $RemoveData 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${IfNot} ${Errors}
    StrCpy $RemoveData 1
  ${EndIf}
FunctionEnd

Function un.DataPageShow
  !insertmacro MUI_HEADER_TEXT "Deine Daten" "Kopplung, Konfiguration und Log"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 36u "In ${DATADIR} liegen Schlüssel (Kopplung), Konfiguration, Upload-Stand und Log. Sie bleiben erhalten, damit eine spätere Installation gekoppelt weiterläuft."
  Pop $0
  ${NSD_CreateCheckbox} 0 40u 100% 12u "Auch meine Daten löschen (das Gerät muss danach neu gekoppelt werden)"
  Pop $CtlRemoveData
  ${If} $RemoveData == 1
    ${NSD_Check} $CtlRemoveData
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function un.DataPageLeave
  ${NSD_GetState} $CtlRemoveData $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $RemoveData 1
  ${Else}
    StrCpy $RemoveData 0
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.StopBackground
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  Delete "${SMDIR}\Ambervale Watcher Status.lnk"
  Delete "${SMDIR}\Ambervale Watcher koppeln.lnk"
  Delete "${SMDIR}\Ambervale Watcher starten.lnk"
  Delete "${SMDIR}\Ambervale-Ordner öffnen.lnk"
  Delete "${SMDIR}\Ambervale Watcher deinstallieren.lnk"
  RMDir "${SMDIR}"
  Delete "$INSTDIR\${CONSOLE_EXE}"
  Delete "$INSTDIR\${BG_EXE}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINST_KEY}"
  ${If} $RemoveData == 1
    RMDir /r "${DATADIR}"
    RMDir "$LOCALAPPDATA\Ambervale"
  ${EndIf}
SectionEnd
