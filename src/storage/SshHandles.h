// Owners of libssh objects: one owner, one release.
#pragma once

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <memory>
#include <type_traits>

struct SshSessionDeleter {
  void operator()(ssh_session s) const { ssh_free(s); }
};
struct SftpSessionDeleter {
  void operator()(sftp_session s) const { sftp_free(s); }
};
// The close answer is not used: the bytes were confirmed by each write.
struct SftpFileDeleter {
  void operator()(sftp_file f) const { sftp_close(f); }
};
struct SftpDirDeleter {
  void operator()(sftp_dir d) const { sftp_closedir(d); }
};
struct SftpAttributesDeleter {
  void operator()(sftp_attributes a) const { sftp_attributes_free(a); }
};
struct SshKeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
struct SshHashDeleter {
  void operator()(unsigned char* h) const { ssh_clean_pubkey_hash(&h); }
};
struct SshCharDeleter {
  void operator()(char* c) const { ssh_string_free_char(c); }
};
// Its sessions and descriptors are taken out of it first: the free neither
// hands the sessions back nor releases what the descriptors' entries hold.
struct SshEventDeleter {
  void operator()(ssh_event e) const { ssh_event_free(e); }
};

using SshSessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SshSessionDeleter>;
using SftpSessionPtr = std::unique_ptr<std::remove_pointer_t<sftp_session>, SftpSessionDeleter>;
using SftpFilePtr = std::unique_ptr<std::remove_pointer_t<sftp_file>, SftpFileDeleter>;
using SftpDirPtr = std::unique_ptr<std::remove_pointer_t<sftp_dir>, SftpDirDeleter>;
using SftpAttributesPtr = std::unique_ptr<std::remove_pointer_t<sftp_attributes>, SftpAttributesDeleter>;
using SshKeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyDeleter>;
using SshHashPtr = std::unique_ptr<unsigned char, SshHashDeleter>;
using SshCharPtr = std::unique_ptr<char, SshCharDeleter>;
using SshEventPtr = std::unique_ptr<std::remove_pointer_t<ssh_event>, SshEventDeleter>;
