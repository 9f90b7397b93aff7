/* winspy: prints what the visible windows of a Windows desktop show, as one
 * JSON document on stdout, for the file-manager tests (run under the same
 * wine prefix as the file manager).
 *
 *   winspy.exe [IMAGE ...]
 *   winspy.exe --command HWND ID     posts WM_COMMAND ID to window HWND (what a
 *                                    menu item or toolbar button sends)
 *   winspy.exe --choose HWND TEXT    selects the item TEXT (exactly) of combo box
 *                                    HWND and tells its dialog, as a choice by
 *                                    the user does (CBN_SELCHANGE)
 *
 * Built with -DWINSPY_EDITOR it is instead a stand-in editor for the file
 * manager's Edit (F4): `editor.exe FILE` appends a line to FILE and exits;
 * `editor.exe NEW FILE` (the editor command "editor.exe" NEW, to which the
 * file manager adds FILE) writes the bytes of NEW over FILE, as saving a
 * changed module would.
 *
 * Lists the visible top-level windows whose process image's file name is one
 * of IMAGE (case-insensitive, e.g. 7zFM.exe 7zG.exe; all windows without
 * IMAGE): each with its handle, process id, image, class, title, rectangle,
 * and its child controls (class, id, text, visibility, rectangle). A list
 * view also gives its header's texts, every row's texts, image index and
 * state (selected, focused) and rectangle. A list view's rows live in the
 * other process: the LVITEMW, HDITEMW, RECT and text buffers are placed in
 * that process (VirtualAllocEx) and read back (ReadProcessMemory). */

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
#include <commctrl.h>
#include <psapi.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

enum { kTextChars = 1024, kMaxImages = 8 };

static const wchar_t *images[kMaxImages];
static int imageCount;
static int firstWindow = 1;

static void put_string(const wchar_t *s) {
    putchar('"');
    for (; *s; ++s) {
        unsigned c = *s;
        if (c >= 0xD800 && c <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
            ++s;
        }
        if (c == '"' || c == '\\') printf("\\%c", (char)c);
        else if (c < 0x20) printf("\\u%04x", c);
        else if (c < 0x80) putchar((int)c);
        else if (c < 0x800) printf("%c%c", 0xC0 | (c >> 6), 0x80 | (c & 0x3F));
        else if (c < 0x10000)
            printf("%c%c%c", 0xE0 | (c >> 12), 0x80 | ((c >> 6) & 0x3F), 0x80 | (c & 0x3F));
        else
            printf("%c%c%c%c", 0xF0 | (c >> 18), 0x80 | ((c >> 12) & 0x3F),
                   0x80 | ((c >> 6) & 0x3F), 0x80 | (c & 0x3F));
    }
    putchar('"');
}

static void put_rect(const RECT *r) {
    printf("[%ld,%ld,%ld,%ld]", r->left, r->top, r->right, r->bottom);
}

/* Memory in the list view's process: one LVITEMW/HDITEMW/RECT, then a text buffer. */
typedef struct {
    HANDLE process;
    char *remote;
} Remote;

static int remote_open(Remote *r, HWND hwnd) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    r->process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE |
                             PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!r->process) return 0;
    r->remote = VirtualAllocEx(r->process, NULL, 4096 + kTextChars * sizeof(wchar_t),
                               MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!r->remote) { CloseHandle(r->process); return 0; }
    return 1;
}

static void remote_close(Remote *r) {
    VirtualFreeEx(r->process, r->remote, 0, MEM_RELEASE);
    CloseHandle(r->process);
}

static int remote_put(Remote *r, const void *local, size_t size) {
    SIZE_T done = 0;
    return WriteProcessMemory(r->process, r->remote, local, size, &done) && done == size;
}

static int remote_get(Remote *r, size_t offset, void *local, size_t size) {
    SIZE_T done = 0;
    return ReadProcessMemory(r->process, r->remote + offset, local, size, &done) && done == size;
}

static void item_text(HWND list, Remote *r, int row, int column, wchar_t *out) {
    LVITEMW item;
    memset(&item, 0, sizeof item);
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.iSubItem = column;
    item.pszText = (wchar_t *)(r->remote + 4096);
    item.cchTextMax = kTextChars;
    out[0] = 0;
    if (!remote_put(r, &item, sizeof item)) return;
    SendMessageW(list, LVM_GETITEMTEXTW, (WPARAM)row, (LPARAM)r->remote);
    if (remote_get(r, 4096, out, kTextChars * sizeof(wchar_t))) out[kTextChars - 1] = 0;
    else out[0] = 0;
}

static int item_image(HWND list, Remote *r, int row) {
    LVITEMW item;
    memset(&item, 0, sizeof item);
    item.mask = LVIF_IMAGE;
    item.iItem = row;
    item.iImage = -2;
    if (!remote_put(r, &item, sizeof item)) return -2;
    SendMessageW(list, LVM_GETITEMW, 0, (LPARAM)r->remote);
    if (!remote_get(r, 0, &item, sizeof item)) return -2;
    return item.iImage;
}

static void put_list(HWND list) {
    Remote r;
    static wchar_t text[kTextChars];
    if (!remote_open(&r, list)) { printf(",\"list\":null"); return; }
    HWND header = (HWND)SendMessageW(list, LVM_GETHEADER, 0, 0);
    int columns = header ? (int)SendMessageW(header, HDM_GETITEMCOUNT, 0, 0) : 0;
    if (columns < 1) columns = 1;
    printf(",\"list\":{\"headers\":[");
    for (int c = 0; header && c < columns; ++c) {
        HDITEMW h;
        memset(&h, 0, sizeof h);
        h.mask = HDI_TEXT | HDI_ORDER;
        h.pszText = (wchar_t *)(r.remote + 4096);
        h.cchTextMax = kTextChars;
        text[0] = 0;
        if (remote_put(&r, &h, sizeof h) &&
            SendMessageW(header, HDM_GETITEMW, (WPARAM)c, (LPARAM)r.remote) &&
            remote_get(&r, 4096, text, kTextChars * sizeof(wchar_t)))
            text[kTextChars - 1] = 0;
        else
            text[0] = 0;
        if (c) putchar(',');
        put_string(text);
    }
    printf("],\"rows\":[");
    int count = (int)SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
    for (int row = 0; row < count; ++row) {
        if (row) putchar(',');
        printf("{\"texts\":[");
        for (int c = 0; c < columns; ++c) {
            item_text(list, &r, row, c, text);
            if (c) putchar(',');
            put_string(text);
        }
        UINT state = (UINT)SendMessageW(list, LVM_GETITEMSTATE, (WPARAM)row,
                                        LVIS_SELECTED | LVIS_FOCUSED);
        RECT rect;
        memset(&rect, 0, sizeof rect);
        rect.left = LVIR_BOUNDS;
        if (remote_put(&r, &rect, sizeof rect)) {
            SendMessageW(list, LVM_GETITEMRECT, (WPARAM)row, (LPARAM)r.remote);
            remote_get(&r, 0, &rect, sizeof rect);
        }
        MapWindowPoints(list, NULL, (POINT *)&rect, 2);
        printf("],\"image\":%d,\"selected\":%s,\"focused\":%s,\"rect\":", item_image(list, &r, row),
               (state & LVIS_SELECTED) ? "true" : "false", (state & LVIS_FOCUSED) ? "true" : "false");
        put_rect(&rect);
        putchar('}');
    }
    printf("]}");
    remote_close(&r);
}

static BOOL CALLBACK on_child(HWND child, LPARAM lparam) {
    int *first = (int *)lparam;
    static wchar_t text[kTextChars], cls[256];
    RECT rect;
    GetClassNameW(child, cls, 256);
    text[0] = 0;
    /* WM_GETTEXT reaches controls of another process (GetWindowText would not). */
    SendMessageTimeoutW(child, WM_GETTEXT, kTextChars, (LPARAM)text, SMTO_ABORTIFHUNG, 2000, NULL);
    text[kTextChars - 1] = 0;
    GetWindowRect(child, &rect);
    printf("%s{\"hwnd\":%llu,\"class\":", *first ? "" : ",", (unsigned long long)(UINT_PTR)child);
    put_string(cls);
    printf(",\"id\":%ld,\"visible\":%s,\"enabled\":%s,\"text\":", (long)GetDlgCtrlID(child),
           IsWindowVisible(child) ? "true" : "false", IsWindowEnabled(child) ? "true" : "false");
    put_string(text);
    printf(",\"rect\":");
    put_rect(&rect);
    if (_wcsicmp(cls, L"SysListView32") == 0) put_list(child);
    putchar('}');
    *first = 0;
    return TRUE;
}

static void image_of(DWORD pid, wchar_t *out, DWORD size) {
    out[0] = 0;
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!p) return;
    DWORD n = size;
    if (!QueryFullProcessImageNameW(p, 0, out, &n)) out[0] = 0;
    CloseHandle(p);
}

static BOOL CALLBACK on_window(HWND hwnd, LPARAM unused) {
    (void)unused;
    static wchar_t path[MAX_PATH], text[kTextChars], cls[256];
    if (!IsWindowVisible(hwnd)) return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    image_of(pid, path, MAX_PATH);
    const wchar_t *base = wcsrchr(path, L'\\');
    base = base ? base + 1 : path;
    if (imageCount) {
        int wanted = 0;
        for (int i = 0; i < imageCount; ++i)
            if (_wcsicmp(base, images[i]) == 0) wanted = 1;
        if (!wanted) return TRUE;
    }
    GetClassNameW(hwnd, cls, 256);
    text[0] = 0;
    SendMessageTimeoutW(hwnd, WM_GETTEXT, kTextChars, (LPARAM)text, SMTO_ABORTIFHUNG, 2000, NULL);
    text[kTextChars - 1] = 0;
    RECT rect;
    GetWindowRect(hwnd, &rect);
    printf("%s\n{\"hwnd\":%llu,\"pid\":%lu,\"image\":", firstWindow ? "" : ",",
           (unsigned long long)(UINT_PTR)hwnd, (unsigned long)pid);
    put_string(base);
    printf(",\"class\":");
    put_string(cls);
    printf(",\"title\":");
    put_string(text);
    printf(",\"foreground\":%s,\"enabled\":%s,\"rect\":", GetForegroundWindow() == hwnd ? "true" : "false",
           IsWindowEnabled(hwnd) ? "true" : "false");
    put_rect(&rect);
    printf(",\"controls\":[");
    int first = 1;
    EnumChildWindows(hwnd, on_child, (LPARAM)&first);
    printf("]}");
    firstWindow = 0;
    return TRUE;
}

#ifdef WINSPY_EDITOR
static int replace_file(const wchar_t *from, const wchar_t *to) {
    static char bytes[1 << 20];
    FILE *in = _wfopen(from, L"rb");
    if (!in) return 1;
    size_t n = fread(bytes, 1, sizeof bytes, in);
    int bad = ferror(in) || !feof(in);
    fclose(in);
    if (bad) return 1;
    FILE *out = _wfopen(to, L"wb");
    if (!out) return 1;
    bad = fwrite(bytes, 1, n, out) != n;
    return fclose(out) || bad ? 1 : 0;
}

int wmain(int argc, wchar_t **argv) {
    if (argc == 3) return replace_file(argv[1], argv[2]);
    if (argc != 2) return 2;
    FILE *f = _wfopen(argv[1], L"ab");
    if (!f) return 1;
    fputs("changed by the file-manager tests\r\n", f);
    return fclose(f) ? 1 : 0;
}
#else
int wmain(int argc, wchar_t **argv) {
    if (argc == 4 && wcscmp(argv[1], L"--command") == 0) {
        HWND hwnd = (HWND)(UINT_PTR)_wcstoui64(argv[2], NULL, 10);
        unsigned id = (unsigned)wcstoul(argv[3], NULL, 10);
        return PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(id, 0), 0) ? 0 : 1;
    }
    if (argc == 4 && wcscmp(argv[1], L"--choose") == 0) {
        HWND combo = (HWND)(UINT_PTR)_wcstoui64(argv[2], NULL, 10);
        LRESULT at = SendMessageW(combo, CB_FINDSTRINGEXACT, (WPARAM)-1, (LPARAM)argv[3]);
        if (at == CB_ERR || SendMessageW(combo, CB_SETCURSEL, (WPARAM)at, 0) == CB_ERR) return 1;
        SendMessageW(GetParent(combo), WM_COMMAND,
                     MAKEWPARAM(GetDlgCtrlID(combo), CBN_SELCHANGE), (LPARAM)combo);
        return 0;
    }
    for (int i = 1; i < argc && imageCount < kMaxImages; ++i) images[imageCount++] = argv[i];
    printf("[");
    EnumWindows(on_window, 0);
    printf("\n]\n");
    fflush(stdout);
    return 0;
}
#endif
