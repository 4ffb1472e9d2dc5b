/*
 * Emulates a registry with one text file in the .reg format. Keys are bracketed paths under
 * HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE, and values are string, dword or hex lines. Every call
 * rereads the whole file. Reads take a shared flock and parse into an in-memory Store. Changes go
 * through UpdateStore: it takes an exclusive lock, applies a callback, reformats the store,
 * reparses it as a check, and renames a temporary file into place. Handles hold only a path, and
 * key and value names compare ignoring case.
 */
#include "velk/registry.h"

#include "velk/winerror.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velk {

struct RegKey {
    std::string path;  // full path with the root's name, as written in the store
    // Marks the two static root handles, so RegCloseKey does not delete them.
    bool predefined = false;
};

namespace {

// The roots live for the whole program, and their names prefix every stored key path.
RegKey g_hkcu{"HKEY_CURRENT_USER", true};
RegKey g_hklm{"HKEY_LOCAL_MACHINE", true};

// Folds case byte by byte. Every key and value comparison goes through it, so lookups ignore case
// while the stored spelling is kept.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// An empty name is the key's default value, written as @.
struct Value {
    std::string name;  // as first written
    uint32_t type = REG_SZ;
    std::string data;  // REG_SZ without its NUL; raw bytes otherwise
};

// Keys are kept flat. A subkey is simply another Key whose path extends its parent's, and no
// parent entry is needed.
struct Key {
    std::string path;
    std::vector<Value> values;
};

struct Store {
    std::vector<Key> keys;

    // Linear search over lowercased full paths. The returned pointer stays valid only until keys
    // grows.
    Key* Find(const std::string& path) {
        std::string want = Lower(path);
        for (Key& k : keys)
            if (Lower(k.path) == want) return &k;
        return nullptr;
    }
    // A key exists when it has a section or a subkey has one.
    bool Exists(const std::string& path) {
        std::string want = Lower(path);
        for (Key& k : keys) {
            std::string p = Lower(k.path);
            // The backslash test keeps a longer sibling from matching. For want
            // "hkey_current_user\a", the key "...\ab" does not count but "...\a\b" does.
            if (p == want || (p.size() > want.size() && p.compare(0, want.size(), want) == 0 && p[want.size()] == '\\'))
                return true;
        }
        return false;
    }
};

std::string NormalisePath(const std::string& root, const char* subKey) {
    std::string path = root;
    std::string sub = subKey ? subKey : "";
    // Empty components (doubled or edge backslashes) are dropped.
    std::string part;
    // Letting i reach sub.size() flushes the last component when there is no trailing separator.
    for (size_t i = 0; i <= sub.size(); ++i) {
        if (i == sub.size() || sub[i] == '\\') {
            if (!part.empty()) path += "\\" + part;
            part.clear();
        } else {
            part += sub[i];
        }
    }
    return path;
}

// --- text form ---------------------------------------------------------------------

bool ParseQuoted(const std::string& line, size_t& pos, std::string& out) {
    // Reads a double-quoted string starting at pos and undoes Quote's escapes: \n, \r, and a
    // backslash before any other character. On success pos is just past the closing quote. An
    // unterminated string or a trailing lone backslash fails.
    if (pos >= line.size() || line[pos] != '"') return false;
    ++pos;
    out.clear();
    while (pos < line.size()) {
        char c = line[pos++];
        if (c == '"') return true;
        if (c == '\\') {
            if (pos >= line.size()) return false;
            char e = line[pos++];
            if (e == 'n') out += '\n';
            else if (e == 'r') out += '\r';
            else out += e;
        } else {
            out += c;
        }
    }
    return false;
}

// The inverse of ParseQuoted. Quote and backslash get a backslash, and line breaks become \n and
// \r, so the value stays on one line.
std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out + "\"";
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns comma-separated byte pairs such as "0a, ff,01" into raw bytes. Blanks around entries are
// skipped, each byte needs exactly two hex digits, and an empty text gives zero bytes. A trailing
// comma is accepted.
bool ParseHex(const std::string& text, std::string& out) {
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size()) break;
        // A lone digit at the end fails, as in "0a,f".
        if (i + 1 >= text.size()) return false;
        int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i < text.size()) {
            if (text[i] != ',') return false;
            ++i;
        }
    }
    return true;
}

// Parses the store; on a line it cannot read, `error` names it and false is returned.
bool Parse(const std::string& text, Store& store, std::string& error) {
    // Lines are split first so that a hex continuation can pull in the next line. A CR before each
    // LF is dropped, so CRLF files parse the same way.
    std::vector<std::string> lines;
    {
        std::string line;
        std::istringstream in(text);
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
    }
    Key* current = nullptr;
    for (size_t n = 0; n < lines.size(); ++n) {
        std::string line = lines[n];
        size_t lineNo = n + 1;
        // hex values may continue on the next lines after a trailing backslash
        while (!line.empty() && line.back() == '\\' && line.find("=hex:") != std::string::npos && n + 1 < lines.size()) {
            // The backslash is removed and the next line is appended as it stands. For example,
            // "hex:01,\" followed by "  02" becomes "hex:01,  02", and n moves past the joined
            // line.
            line.pop_back();
            line += lines[++n];
        }
        size_t start = line.find_first_not_of(" \t");
        // Blank lines and lines starting with ; or # are comments.
        if (start == std::string::npos || line[start] == ';' || line[start] == '#') continue;
        // The header that Format writes is skipped only on the first line; anywhere else it fails
        // as a value line.
        if (n == 0 && (line.rfind("Windows Registry Editor", 0) == 0 || line.rfind("REGEDIT", 0) == 0)) continue;
        if (line[start] == '[') {
            // Text after the last ']' is ignored.
            size_t end = line.find_last_of(']');
            if (end == std::string::npos || end < start) {
                error = "line " + std::to_string(lineNo) + ": unterminated key";
                return false;
            }
            std::string path = line.substr(start + 1, end - start - 1);
            std::string lower = Lower(path);
            // The root is checked only by a case-insensitive prefix.
            if (lower.rfind("hkey_local_machine", 0) != 0 && lower.rfind("hkey_current_user", 0) != 0) {
                error = "line " + std::to_string(lineNo) + ": unknown root key";
                return false;
            }
            // A repeated section reopens the existing key, so its values merge with the earlier
            // ones.
            current = store.Find(path);
            if (!current) {
                store.keys.push_back(Key{path, {}});
                current = &store.keys.back();
            }
            continue;
        }
        if (!current) {
            error = "line " + std::to_string(lineNo) + ": value outside a key";
            return false;
        }
        size_t pos = start;
        Value v;
        // @ names the default value, which keeps the empty name.
        if (line[pos] == '@') {
            ++pos;
        } else if (!ParseQuoted(line, pos, v.name)) {
            error = "line " + std::to_string(lineNo) + ": bad value name";
            return false;
        }
        if (pos >= line.size() || line[pos] != '=') {
            error = "line " + std::to_string(lineNo) + ": '=' expected";
            return false;
        }
        ++pos;
        std::string rest = line.substr(pos);
        bool ok = false;
        if (!rest.empty() && rest[0] == '"') {
            size_t p = 0;
            // Nothing but blanks may follow the closing quote.
            ok = ParseQuoted(rest, p, v.data) && rest.find_first_not_of(" \t", p) == std::string::npos;
            v.type = REG_SZ;
        } else if (rest.rfind("dword:", 0) == 0) {
            // A dword needs exactly eight hex digits once trailing blanks are removed;
            // dword:0000002a gives 42. It is stored as its four bytes in host order, which is how
            // Format reads it back.
            std::string hex = rest.substr(6);
            while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.pop_back();
            ok = hex.size() == 8;
            uint32_t d = 0;
            for (char c : hex) {
                int h = HexDigit(c);
                if (h < 0) ok = false;
                // A bad digit adds 0, but ok is already false, so the line is refused.
                d = d * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
            }
            v.type = REG_DWORD;
            v.data.assign(reinterpret_cast<const char*>(&d), 4);
        } else if (rest.rfind("hex:", 0) == 0) {
            ok = ParseHex(rest.substr(4), v.data);
            v.type = REG_BINARY;
        }
        // Any other data form leaves ok false and fails the whole parse.
        if (!ok) {
            error = "line " + std::to_string(lineNo) + ": bad value data";
            return false;
        }
        // A later line for a name already present, compared ignoring case, overwrites the whole
        // earlier value, spelling included.
        bool replaced = false;
        for (Value& old : current->values)
            if (Lower(old.name) == Lower(v.name)) {
                old = v;
                replaced = true;
            }
        if (!replaced) current->values.push_back(v);
    }
    return true;
}

// Writes the text form that Parse reads. There is a header, then a blank line and a bracketed line
// for each key, then one line per value, in vector order.
std::string Format(const Store& store) {
    std::string out = "Windows Registry Editor Version 5.00\n";
    for (const Key& k : store.keys) {
        out += "\n[" + k.path + "]\n";
        for (const Value& v : k.values) {
            out += v.name.empty() ? std::string("@") : Quote(v.name);
            out += "=";
            if (v.type == REG_SZ) {
                out += Quote(v.data);
            } else if (v.type == REG_DWORD && v.data.size() == 4) {
                // The dword is printed from its four bytes: bytes 2a 00 00 00 on a little-endian
                // host print dword:0000002a. A REG_DWORD whose data is not four bytes falls
                // through to hex.
                uint32_t d;
                std::memcpy(&d, v.data.data(), 4);
                char buf[16];
                std::snprintf(buf, sizeof buf, "dword:%08x", d);
                out += buf;
            } else {
                // Any other type is written as hex:, so it reads back as REG_BINARY.
                out += "hex:";
                for (size_t i = 0; i < v.data.size(); ++i) {
                    char buf[4];
                    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(v.data[i]));
                    if (i) out += ",";
                    out += buf;
                }
            }
            out += "\n";
        }
    }
    return out;
}

// --- file access ---------------------------------------------------------------------

std::string DirOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Refuses a store (or its folder) that someone other than its owner, root or us can write.
bool Trusted(const struct stat& st) {
    // Group- or world-writable mode bits refuse the file whoever owns it.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
    return st.st_uid == 0 || st.st_uid == geteuid();
}

// Prints the reason and maps it to ERROR_ACCESS_DENIED for the caller.
long Refuse(const std::string& path, const char* what) {
    std::fprintf(stderr, "Registry store %s refused: %s\n", path.c_str(), what);
    return static_cast<long>(ERROR_ACCESS_DENIED);
}

// A stat failure becomes the mapped errno. ReadStore treats ERROR_FILE_NOT_FOUND as an empty
// store, while UpdateStore returns it.
long CheckFolder(const std::string& path) {
    struct stat st{};
    std::string dir = DirOf(path);
    if (stat(dir.c_str(), &st) != 0) return static_cast<long>(ErrorFromErrno(errno));
    if (!Trusted(st)) return Refuse(path, "its folder can be written by others");
    return 0;
}

// Reads to end of file and retries on EINTR. Returns 0 or a mapped error code.
long ReadAll(int fd, std::string& text) {
    text.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return static_cast<long>(ErrorFromErrno(errno));
        }
        if (n == 0) return 0;
        text.append(buf, static_cast<size_t>(n));
    }
}

// Checks the owner and mode of the open descriptor with fstat, so the check and the read concern
// the same file. It then parses the file into store. The warning about readable permissions is
// printed once per process.
long Load(const std::string& path, int fd, Store& store) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return static_cast<long>(ErrorFromErrno(errno));
    if (!Trusted(st)) return Refuse(path, "it can be written by others");
    static bool warned = false;
    if ((st.st_mode & (S_IRGRP | S_IROTH)) && !warned) {
        warned = true;
        std::fprintf(stderr, "Warning: registry store %s can be read by others, and it holds passwords: chmod 600 it\n",
                     path.c_str());
    }
    std::string text, error;
    if (long rc = ReadAll(fd, text)) return rc;
    if (!Parse(text, store, error)) {
        std::fprintf(stderr, "Registry store %s unreadable: %s\n", path.c_str(), error.c_str());
        return static_cast<long>(ERROR_INVALID_DATA);
    }
    return 0;
}

// Reads the store under a shared lock. A missing store is an empty one.
long ReadStore(Store& store) {
    std::string path = RegistryStorePath();
    // A missing folder counts as an empty store, so reading before any write succeeds.
    if (long rc = CheckFolder(path)) return rc == static_cast<long>(ERROR_FILE_NOT_FOUND) ? 0 : rc;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : static_cast<long>(ErrorFromErrno(errno));
    // The shared lock lets readers run together but waits while a writer holds LOCK_EX.
    flock(fd, LOCK_SH);
    long rc = Load(path, fd, store);
    close(fd);
    return rc;
}

// Runs `change` on the store under an exclusive lock and writes the result through a
// temporary file and a rename. `change` returns an error number or 0.
template <typename F>
long UpdateStore(F change) {
    // The folder is checked before any file is created in it.
    std::string path = RegistryStorePath();
    if (long rc = CheckFolder(path)) return rc;
    for (;;) {
        // O_CREAT lets the first update create the store with mode 0600. The lock is taken on this
        // file, which the rename later replaces.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return static_cast<long>(ErrorFromErrno(errno));
        flock(fd, LOCK_EX);
        // A writer before us may have renamed a new store into place: lock that one.
        struct stat locked{}, current{};
        // Both inode and device must match. Any fstat or stat failure also goes round the loop
        // again.
        if (fstat(fd, &locked) != 0 || stat(path.c_str(), &current) != 0 || locked.st_ino != current.st_ino ||
            locked.st_dev != current.st_dev) {
            close(fd);
            continue;
        }
        Store store;
        // Load applies the same permission checks as a read, so a store refused for reading is
        // also refused for update before change runs.
        long rc = Load(path, fd, store);
        if (rc == 0) rc = change(store);
        std::string text;
        if (rc == 0) {
            // A store the reader refuses would stop every read and write: never write one.
            text = Format(store);
            // The check parses into a fresh Store, so the one being written is left untouched.
            Store check;
            std::string error;
            if (!Parse(text, check, error)) {
                std::fprintf(stderr, "Registry store %s not written: the new text would be unreadable: %s\n",
                             path.c_str(), error.c_str());
                rc = static_cast<long>(ERROR_INVALID_DATA);
            }
        }
        if (rc == 0) {
            // The pid keeps processes from sharing a temporary name. Keeping the file beside the
            // store keeps the rename on one filesystem, so the store is replaced in one step.
            std::string temp = path + ".tmp." + std::to_string(getpid());
            int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0) {
                rc = static_cast<long>(ErrorFromErrno(errno));
            } else {
                size_t done = 0;
                while (done < text.size()) {
                    ssize_t n = write(out, text.data() + done, text.size() - done);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    done += static_cast<size_t>(n);
                }
                // fsync runs before the rename, so the new contents reach disk before they replace
                // the old store. A short write, or a failed fsync or close, discards the temporary
                // file.
                bool ok = done == text.size() && fsync(out) == 0;
                ok = close(out) == 0 && ok;
                if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
                    rc = static_cast<long>(ERROR_WRITE_FAULT);
                    unlink(temp.c_str());
                }
            }
        }
        // Closing the descriptor releases the exclusive lock only after the rename.
        close(fd);
        return rc;
    }
}

bool Known(HKEY key) { return key != nullptr; }

// A key name is written between brackets on a line of its own: a line end or other control
// character, or a ']', would make a store that no reader accepts.
bool IsValidKeyName(const char* subKey) {
    for (const char* p = subKey ? subKey : ""; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == ']') return false;
    }
    return true;
}

}  // namespace

// The exported roots point at the static keys, which are marked predefined so closing them does
// nothing.
HKEY const HKEY_CURRENT_USER = &g_hkcu;
HKEY const HKEY_LOCAL_MACHINE = &g_hklm;

// VELK_REGISTRY_FILE overrides where the store lives; an empty value falls back to the default.
std::string RegistryStorePath() {
    const char* env = std::getenv("VELK_REGISTRY_FILE");
    return env && *env ? std::string(env) : std::string("/etc/velk/registry.reg");
}

// Fails with ERROR_FILE_NOT_FOUND unless some stored key is the path or lies beneath it. The root
// itself therefore opens only once some key under it is stored.
long RegOpenKeyExA(HKEY root, const char* subKey, uint32_t, uint32_t, HKEY* result) {
    if (!Known(root) || !result) return static_cast<long>(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    std::string path = NormalisePath(root->path, subKey);
    Store store;
    if (long rc = ReadStore(store)) return rc;
    if (!store.Exists(path)) return static_cast<long>(ERROR_FILE_NOT_FOUND);
    *result = new RegKey{path, false};
    return 0;
}

// Adds a section for the path when none is stored. created is true only if neither the key nor any
// subkey existed. A key implied only by a subkey reports REG_OPENED_EXISTING_KEY yet still gets
// its own section.
long RegCreateKeyExA(HKEY root, const char* subKey, uint32_t, char*, uint32_t, uint32_t, void*, HKEY* result,
                     uint32_t* disposition) {
    if (!Known(root) || !result) return static_cast<long>(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    if (!IsValidKeyName(subKey)) return static_cast<long>(ERROR_INVALID_NAME);
    std::string path = NormalisePath(root->path, subKey);
    bool created = false;
    long rc = UpdateStore([&](Store& store) {
        if (!store.Find(path)) {
            created = !store.Exists(path);
            store.keys.push_back(Key{path, {}});
        }
        // The callback returns long, the error code type of UpdateStore.
        return 0L;
    });
    if (rc) return rc;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = new RegKey{path, false};
    return 0;
}

// Follows the two-call size protocol. With data null, *size receives the needed byte count. With a
// buffer that is too small, *size still receives it and ERROR_MORE_DATA is returned. A REG_SZ
// count includes its NUL, so "abc" needs 4 bytes.
long RegQueryValueExA(HKEY key, const char* name, uint32_t*, uint32_t* type, unsigned char* data, uint32_t* size) {
    if (!Known(key) || (data && !size)) return static_cast<long>(ERROR_INVALID_PARAMETER);
    Store store;
    if (long rc = ReadStore(store)) return rc;
    Key* k = store.Find(key->path);
    if (!k) return static_cast<long>(ERROR_FILE_NOT_FOUND);
    // A null or empty name asks for the default value.
    std::string want = Lower(name ? name : "");
    for (const Value& v : k->values) {
        if (Lower(v.name) != want) continue;
        std::string bytes = v.data;
        // Strings are stored without their NUL, so it is added back for the caller.
        if (v.type == REG_SZ) bytes += '\0';
        if (type) *type = v.type;
        if (!size) return 0;
        // The caller's buffer size is saved before *size is overwritten with the needed size.
        uint32_t room = *size;
        *size = static_cast<uint32_t>(bytes.size());
        if (!data) return 0;
        if (room < bytes.size()) return static_cast<long>(ERROR_MORE_DATA);
        std::memcpy(data, bytes.data(), bytes.size());
        return 0;
    }
    return static_cast<long>(ERROR_FILE_NOT_FOUND);
}

long RegSetValueExA(HKEY key, const char* name, uint32_t, uint32_t type, const unsigned char* data, uint32_t size) {
    if (!Known(key) || (size && !data)) return static_cast<long>(ERROR_INVALID_PARAMETER);
    // Only the three types the text form can hold are accepted, and a dword must be exactly four
    // bytes.
    if (type != REG_SZ && type != REG_DWORD && type != REG_BINARY) return static_cast<long>(ERROR_INVALID_PARAMETER);
    if (type == REG_DWORD && size != 4) return static_cast<long>(ERROR_INVALID_PARAMETER);
    Value v;
    v.name = name ? name : "";
    v.type = type;
    // size bytes are copied as given. For REG_SZ the data is then cut at its first NUL, so "ab", a
    // NUL, "cd" with size 5 stores "ab".
    v.data.assign(reinterpret_cast<const char*>(data ? data : reinterpret_cast<const unsigned char*>("")), size);
    if (type == REG_SZ) {
        size_t nul = v.data.find('\0');
        if (nul != std::string::npos) v.data.resize(nul);
    }
    std::string path = key->path;
    return UpdateStore([&](Store& store) {
        Key* k = store.Find(path);
        // Setting a value on a key without a section, such as one that exists only through a
        // subkey, creates the section.
        if (!k) {
            store.keys.push_back(Key{path, {}});
            k = &store.keys.back();
        }
        for (Value& old : k->values)
            if (Lower(old.name) == Lower(v.name)) {
                // An existing value keeps its first spelling; only its type and data change.
                old.type = v.type;
                old.data = v.data;
                return 0L;
            }
        k->values.push_back(v);
        return 0L;
    });
}

// Removes the first value whose name matches ignoring case. A missing key or value returns
// ERROR_FILE_NOT_FOUND, and UpdateStore then writes nothing.
long RegDeleteValueA(HKEY key, const char* name) {
    if (!Known(key)) return static_cast<long>(ERROR_INVALID_PARAMETER);
    std::string path = key->path;
    std::string want = Lower(name ? name : "");
    return UpdateStore([&](Store& store) {
        Key* k = store.Find(path);
        if (!k) return static_cast<long>(ERROR_FILE_NOT_FOUND);
        for (size_t i = 0; i < k->values.size(); ++i)
            if (Lower(k->values[i].name) == want) {
                k->values.erase(k->values.begin() + static_cast<long>(i));
                return 0L;
            }
        return static_cast<long>(ERROR_FILE_NOT_FOUND);
    });
}

// Deletes the handle unless it is one of the static roots.
long RegCloseKey(HKEY key) {
    if (!Known(key)) return static_cast<long>(ERROR_INVALID_HANDLE);
    if (!key->predefined) delete key;
    return 0;
}

}  // namespace velk
