// Child runs on Windows: CreateProcessW with exactly the handles the child is to have (its
// standard streams and the secret's pipe, through a handle list), each child in this program's
// job object, so that none outlives the program however it ends, and in a process group of its
// own, so that a console's Ctrl+C reaches it only as this program passes it on (Ctrl+Break to
// its group). The secret's pipe is handed over as C runtime descriptor secret_fd, the way the
// runtime passes descriptors to a child (STARTUPINFO's lpReserved2), so that the child reads it
// as on Linux.
#include "platform/child_process.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "platform/interrupts.h"
#include "platform/windows/win_text.h"

namespace ulx::platform {
namespace {

using win::Handle;

struct Running {
    Handle process;
    bool killed = false;
};

std::mutex g_mutex;
std::map<ProcessId, Running> g_children;

// The job every child goes into: it ends them all when its last handle goes, that is with this
// program.
HANDLE job() {
    static const HANDLE j = [] {
        HANDLE h = CreateJobObjectW(nullptr, nullptr);
        if (h) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        return h;
    }();
    return j;
}

// One argument as the C runtime's parser reads it back (backslashes count only before a quote).
void appendQuoted(std::wstring& line, const std::wstring& word) {
    if (!line.empty()) line += L' ';
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += word;
        return;
    }
    line += L'"';
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        while (i < word.size() && word[i] == L'\\') {
            ++i;
            ++slashes;
        }
        if (i == word.size()) {
            line.append(slashes * 2, L'\\');
            break;
        }
        if (word[i] == L'"') {
            line.append(slashes * 2 + 1, L'\\');
        } else {
            line.append(slashes, L'\\');
        }
        line += word[i];
    }
    line += L'"';
}

bool inheritablePipe(Handle& read_end, Handle& write_end, bool child_reads) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return false;
    read_end = Handle(r);
    write_end = Handle(w);
    return SetHandleInformation(child_reads ? r : w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
}

// The C runtime's table of inherited descriptors: a count, a flag byte each, a handle each.
std::vector<BYTE> descriptorTable(const std::vector<std::pair<HANDLE, BYTE>>& fds) {
    const unsigned count = static_cast<unsigned>(fds.size());
    std::vector<BYTE> table(sizeof count + count * (1 + sizeof(HANDLE)));
    std::memcpy(table.data(), &count, sizeof count);
    for (unsigned i = 0; i < count; ++i) {
        table[sizeof count + i] = fds[i].second;
        std::memcpy(table.data() + sizeof count + count + i * sizeof(HANDLE), &fds[i].first,
                    sizeof(HANDLE));
    }
    return table;
}

ChildEnd endOf(DWORD code, bool killed) {
    ChildEnd end;
    if (killed) {
        end.signal = killSignal();
    } else if (code == 0xC000013AUL) {  // STATUS_CONTROL_C_EXIT: Windows' own Ctrl+C end
        end.signal = interruptSignal();
    } else {
        end.exited = true;
        end.status = static_cast<int>(code & 0xFF);  // as a shell shows it (-1 is 255)
    }
    return end;
}

}  // namespace

std::optional<Child> startChild(const ChildStart& start, std::string& why) {
    why.clear();
    // The runtime's descriptor flags: open, a pipe, a device.
    constexpr BYTE kOpen = 0x01, kPipe = 0x08, kDevice = 0x40;
    Handle out_read, out_write, err_read, err_write, key_read, key_write;
    if (!inheritablePipe(out_read, out_write, false) || !inheritablePipe(err_read, err_write, false))
        return std::nullopt;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr));
    if (!null_in) {
        why = win::lastErrorText();
        return std::nullopt;
    }
    std::vector<std::pair<HANDLE, BYTE>> fds{{null_in.get(), kOpen | kDevice},
                                             {out_write.get(), kOpen | kPipe},
                                             {err_write.get(), kOpen | kPipe}};
    if (!start.secret.empty()) {
        if (!inheritablePipe(key_read, key_write, true)) return std::nullopt;
        std::string line = start.secret + "\n";
        DWORD n = 0;
        const BOOL wrote = WriteFile(key_write.get(), line.data(), static_cast<DWORD>(line.size()),
                                     &n, nullptr);  // far below a pipe's capacity
        crypto::cleanse(line);
        key_write.reset();
        if (!wrote) return std::nullopt;
        while (fds.size() < static_cast<size_t>(start.secret_fd)) fds.emplace_back(INVALID_HANDLE_VALUE, 0);
        fds.emplace_back(key_read.get(), kOpen | kPipe);
    }
    std::vector<BYTE> table = descriptorTable(fds);

    std::vector<HANDLE> inherited{null_in.get(), out_write.get(), err_write.get()};
    if (key_read) inherited.push_back(key_read.get());
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<BYTE> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        why = win::lastErrorText();
        return std::nullopt;
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_in.get();
    si.StartupInfo.hStdOutput = out_write.get();
    si.StartupInfo.hStdError = err_write.get();
    si.StartupInfo.cbReserved2 = static_cast<WORD>(table.size());
    si.StartupInfo.lpReserved2 = table.data();
    si.lpAttributeList = list;

    const std::wstring program = win::wide(start.program);
    std::wstring line;
    appendQuoted(line, program);
    for (const auto& a : start.arguments) appendQuoted(line, win::wide(a));
    PROCESS_INFORMATION pi{};
    const BOOL created = CreateProcessW(
        program.c_str(), &line[0], nullptr, nullptr, TRUE,
        CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
            EXTENDED_STARTUPINFO_PRESENT,
        nullptr, nullptr, &si.StartupInfo, &pi);
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(list);
    SecureZeroMemory(&line[0], line.size() * sizeof(wchar_t));
    if (!created) {
        why = win::errorText(error);
        return std::nullopt;
    }
    Handle process(pi.hProcess);
    const Handle thread(pi.hThread);
    if (job() && !AssignProcessToJobObject(job(), process.get())) {
        // A child outside the job could outlive this program: it does not run.
        why = "cannot put the child in the job: " + win::lastErrorText();
        TerminateProcess(process.get(), 1);
        return std::nullopt;
    }
    ResumeThread(thread.get());

    Child child;
    child.pid = static_cast<ProcessId>(pi.dwProcessId);
    child.out_fd = win::descriptorFor(out_read.release(), _O_RDONLY);
    child.err_fd = win::descriptorFor(err_read.release(), _O_RDONLY);
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_children[child.pid].process = std::move(process);
    return child;
}

void signalGroup(ProcessId pid, int signal) {
    if (pid <= 0) return;
    if (signal == killSignal()) {
        const std::lock_guard<std::mutex> lock(g_mutex);
        const auto it = g_children.find(pid);
        if (it == g_children.end()) return;
        it->second.killed = TerminateProcess(it->second.process.get(), 128 + killSignal()) != 0;
        return;
    }
    // A group made with CREATE_NEW_PROCESS_GROUP takes Ctrl+Break only; the child reads it as
    // Ctrl+C.
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid));
}

std::optional<ChildEnd> reapChild(ProcessId pid, bool wait) {
    HANDLE process = nullptr;
    bool killed = false;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        const auto it = g_children.find(pid);
        if (it == g_children.end()) return wait ? std::optional<ChildEnd>(ChildEnd{true, 0, 0})
                                                : std::nullopt;
        process = it->second.process.get();
    }
    if (WaitForSingleObject(process, wait ? INFINITE : 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    const std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_children.find(pid);
    killed = it != g_children.end() && it->second.killed;
    if (it != g_children.end()) g_children.erase(it);
    return endOf(code, killed);
}

ReadOutcome readSome(int fd, std::string& into) {
    const intptr_t h = _get_osfhandle(fd);
    if (h == -1) return ReadOutcome::End;
    DWORD waiting = 0;
    // Anonymous pipes have no overlapped reads: what is there is asked for first, so that the
    // read below never blocks.
    if (!PeekNamedPipe(reinterpret_cast<HANDLE>(h), nullptr, 0, nullptr, &waiting, nullptr))
        return ReadOutcome::End;
    if (waiting == 0) return ReadOutcome::Nothing;
    char chunk[65536];
    const int n = _read(fd, chunk, static_cast<unsigned>(std::min<DWORD>(waiting, sizeof chunk)));
    if (n <= 0) return ReadOutcome::End;
    into.append(chunk, static_cast<size_t>(n));
    return ReadOutcome::Data;
}

std::vector<bool> waitReadable(const std::vector<int>& fds, int timeout_ms) {
    // Anonymous pipes cannot be waited on: they are looked at every few milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<bool> ready(fds.size(), false);
    for (;;) {
        bool any = false;
        for (size_t i = 0; i < fds.size(); ++i) {
            const intptr_t h = _get_osfhandle(fds[i]);
            DWORD waiting = 0;
            ready[i] = h == -1 ||
                       !PeekNamedPipe(reinterpret_cast<HANDLE>(h), nullptr, 0, nullptr, &waiting,
                                      nullptr) ||
                       waiting > 0;
            any = any || ready[i];
        }
        if (any || std::chrono::steady_clock::now() >= deadline) return ready;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace ulx::platform
