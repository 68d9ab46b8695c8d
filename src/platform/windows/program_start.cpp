/*
 * Sets up the console for UTF-8 and untranslated bytes, then runs the program with its arguments
 * rebuilt as UTF-8 from the wide command line.
 */
#include "platform/program_start.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/windows/win_text.h"

namespace ulx::platform {
namespace {

// The console's output code page is the console's, shared with the shell that started us: it
// is given back when the program ends.
UINT g_old_output_cp = 0;
void restoreConsole() {
    if (g_old_output_cp) SetConsoleOutputCP(g_old_output_cp);
}

void prepareConsole() {
    // Binary mode keeps "\n" from becoming "\r\n" and Ctrl+Z from ending the input.
    for (int fd = 0; fd < 3; ++fd) _setmode(fd, _O_BINARY);
    const UINT old = GetConsoleOutputCP();
    if (old != 0 && old != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        g_old_output_cp = old;
        std::atexit(restoreConsole);
    }
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE h = GetStdHandle(which);
        DWORD mode = 0;
        // GetConsoleMode fails for a redirected stream, which is then left alone.
        if (GetConsoleMode(h, &mode)) SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

}  // namespace

int runProgram(int argc, char** argv, int (*program)(int, char**)) {
    prepareConsole();
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return program(argc, argv);
    std::vector<std::string> words;
    for (int i = 0; i < n; ++i) words.push_back(win::utf8(wide[i], wcslen(wide[i])));
    LocalFree(wide);
    // Pointers are taken only once words is complete: its growth moves the strings, and short ones
    // may keep their characters inside themselves.
    std::vector<char*> utf8_argv;
    for (auto& w : words) utf8_argv.push_back(w.data());
    utf8_argv.push_back(nullptr);
    return program(n, utf8_argv.data());
}

}  // namespace ulx::platform
