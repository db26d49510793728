/*
 * Seals a text with AES-256-GCM into prefixed base64 and opens it again, using one key read from a
 * file. protect() and unprotect() both take their own copy of the key from current_key(), which
 * looks in the in-memory map first and then on disk; only protect() lets it make a new key file.
 * The map is shared by all threads under g_mutex, and forget_keys() empties it, so the next call
 * reads the file again. A failure to seal throws, while a failure to open comes back as nothing.
 */
#include "db/secret_box.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "db/connector.h"

namespace kestrelvane::secret_box {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
// Nonce and tag alone make 12 + 16 = 28 bytes, the size of a sealed empty text; unprotect() turns
// away anything shorter.
constexpr std::size_t kTagBytes = 16;
using Key = std::array<unsigned char, kKeyBytes>;

constexpr std::string_view kSecretKeys[] = {
    "brokerage:secret_key", "brokerage:redirect_uri", "token:access_token",
    "token:refresh_token",  "telegram_bot_token",     "broker_secret",
    "token:feed_token",
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters and a rest of one or two bytes is filled up with '=', so the
// length is a multiple of 4, as base64_decode() demands. 28 bytes reserve (28 + 2) / 3 * 4 = 40
// characters: nine full groups and one padded.
std::string base64_encode(const std::vector<unsigned char>& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left: its 8 bits fill one character and the top of a second, so 0xFF gives "/w==".
  if (i + 1 == in.size()) {
    unsigned v = in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (in[i] << 16) | (in[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict: canonical padding only; anything else gives nothing.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<unsigned char> out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // '=' counts as padding only in the third or fourth place of the last group. Once one is
      // seen, an ordinary character after it is refused, so "AB=C" gives nothing.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        v[k] = value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<unsigned char>((n >> 16) & 255));
    // Each '=' stands for one byte less: "xx==" yields one byte, "xxx=" two.
    if (pad < 2) out.push_back(static_cast<unsigned char>((n >> 8) & 255));
    if (pad < 1) out.push_back(static_cast<unsigned char>(n & 255));
  }
  return out;
}

// Best effort: errors end in ec and are dropped, and the mode is written only when it differs.
void tighten(const fs::path& p, fs::perms wanted) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (!ec && (st.permissions() & fs::perms::mask) != wanted) fs::permissions(p, wanted, fs::perm_options::replace, ec);
}

// Nothing means the file could not be opened for whatever reason, not only that it is absent. A
// file that opens but is not exactly 32 bytes long throws, so a damaged key is never taken for a
// missing one and replaced.
std::optional<Key> read_key(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Key key{};
  std::size_t got = 0;
  // read() may deliver fewer bytes than asked for, hence the loop. End of file and an error both
  // leave it, and the count below tells a short key.
  while (got < kKeyBytes) {
    ssize_t n = ::read(fd, key.data() + got, kKeyBytes - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  char extra;
  bool longer = ::read(fd, &extra, 1) > 0;
  ::close(fd);
  if (got != kKeyBytes || longer) throw std::runtime_error("the secret key file " + file.string() + " is damaged");
  return key;
}

// A new key is written to a private temporary file and linked into place, so
// a concurrent reader (another thread or process) sees no file or a whole one.
Key create_key(const fs::path& file) {
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    throw std::runtime_error("no random bytes for the secret key");
  const fs::path tmp = file.string() + ".tmp" + std::to_string(::getpid()) + "-" +
                       std::to_string(reinterpret_cast<std::uintptr_t>(&key));
  // O_EXCL refuses a file already there under this name, and mode 0600 keeps other users out from
  // the moment the file exists.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the secret key file: " + std::string(std::strerror(errno)));
  // The bytes must be on disk before the final name points to them, or a crash could leave a key
  // file with no key in it.
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write the secret key file");
  }
  // link() fails when the name is taken, where rename() would replace a key that another process
  // may already have sealed values with.
  int rc = ::link(tmp.c_str(), file.c_str());
  // Saved at once, because unlink() may change errno.
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err == EEXIST) {
      // Another creator won the race, so its key is the one to use. If that file cannot be opened,
      // the error below is thrown and the file stays untouched.
      if (auto existing = read_key(file)) return *existing;
    }
    throw std::runtime_error("cannot place the secret key file: " + std::string(std::strerror(err)));
  }
  // The new name lives in the folder: without this a crash can lose the key
  // while values it protects are already on disk.
  if (int dir = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return key;
}

std::mutex g_mutex;
std::map<fs::path, Key> g_keys;  // by key file, guarded by g_mutex

// Returns a copy that the caller can wipe. The lock is held through reading and creating, so two
// threads cannot both make a key here. The path is worked out anew on each call, so a changed
// TRADING_APPDATA leads to another map entry.
Key current_key(bool create) {
  const fs::path file = key_file();
  std::lock_guard lock(g_mutex);
  if (auto it = g_keys.find(file); it != g_keys.end()) return it->second;
  const fs::path folder = file.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  tighten(folder, fs::perms::owner_all);
  std::optional<Key> key = read_key(file);
  if (!key) {
    if (!create) throw std::runtime_error("no secret key file");
    key = create_key(file);
  }
  tighten(file, fs::perms::owner_read | fs::perms::owner_write);
  g_keys.emplace(file, *key);
  return *key;
}

// Frees the context on every way out, a null one included; since creation can fail, users test ctx
// first.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

bool is_secret_key(std::string_view key) {
  for (auto k : kSecretKeys)
    if (k == key) return true;
  return false;
}

bool is_protected(std::string_view stored) { return stored.starts_with(PREFIX); }

fs::path key_file() {
  // A variable that is set but empty counts as not set.
  if (const char* appdata = std::getenv("TRADING_APPDATA"); appdata && *appdata)
    return fs::path(appdata) / "config" / "secret.key";
  // Without the data folder (a stand-alone run), beside the database, which
  // is the data folder's config/ in the normal layout.
  fs::path folder = fs::path(default_db_path()).parent_path();
  return (folder.empty() ? fs::path("config") : folder) / "secret.key";
}

void forget_keys(ResetKey) {
  std::lock_guard lock(g_mutex);
  // clear() only releases the memory, so the key bytes are overwritten first.
  for (auto& [_, k] : g_keys) OPENSSL_cleanse(k.data(), k.size());
  g_keys.clear();
}

std::string protect(std::string_view key_name, std::string_view plain) {
  Key key = current_key(true);
  // One buffer holds nonce, ciphertext and tag in stored order; GCM keeps the length, so a 5-byte
  // text takes 12 + 5 + 16 = 33 bytes, or 44 base64 characters.
  std::vector<unsigned char> out(kNonceBytes + plain.size() + kTagBytes);
  // A fresh nonce for each call: GCM loses its protection when a nonce is used twice under one
  // key. It also makes the same text seal differently each time.
  if (RAND_bytes(out.data(), static_cast<int>(kNonceBytes)) != 1) throw std::runtime_error("no random bytes");
  CipherCtx c;
  int len = 0;
  // The order matters: cipher, nonce length, then key and nonce; the key name goes in with a null
  // output, which marks it as associated data, before the text; the tag exists only after the
  // final step. The chain stops at the first failure.
  bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
            EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(key_name.data()),
                              static_cast<int>(key_name.size())) == 1 &&
            EVP_EncryptUpdate(c.ctx, out.data() + kNonceBytes, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.ctx, out.data() + kNonceBytes + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                out.data() + kNonceBytes + plain.size()) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) throw std::runtime_error("encryption failed");
  return std::string(PREFIX) + base64_encode(out);
}

std::optional<std::string> unprotect(std::string_view key_name, std::string_view stored) {
  if (!is_protected(stored)) return std::string(stored);
  auto raw = base64_decode(stored.substr(PREFIX.size()));
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return std::nullopt;
  Key key;
  try {
    // Never creates a key here: a new one could not open a value sealed under an earlier one.
    key = current_key(false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::size_t n = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(n, '\0');
  CipherCtx c;
  int len = 0;
  std::vector<unsigned char> tag(raw->end() - kTagBytes, raw->end());
  // Mirrors the steps of protect(). The tag is handed over before the final call, which checks it;
  // until that succeeds, the bytes in plain are unverified.
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), raw->data()) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(key_name.data()),
                              static_cast<int>(key_name.size())) == 1 &&
            EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                              raw->data() + kNonceBytes, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    // Decrypted bytes that failed the check are wiped and never reach the caller.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace kestrelvane::secret_box
