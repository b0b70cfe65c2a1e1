#pragma once
// A dialog backend for tests: records what each dialog was asked to show and
// answers from a script, at once or when the test releases a held answer.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrin/plugins/dialog.hpp"

namespace kestrin::testing {

class ScriptedDialogs final : public DialogBackend {
 public:
  struct FileRequest {
    bool save = false;
    FileDialogOptions options;
  };

  // The answers of the next file dialogs and message dialogs, in order.
  void answer_files(ShellResult<DialogChoice> answer) {
    std::lock_guard lock(mutex_);
    files_.push_back(std::move(answer));
  }
  void answer_message(ShellResult<bool> answer) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(answer));
  }
  // The next file dialog stays open until `release_files`.
  void hold_next_files() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // Answers the held dialog; false when none is open yet.
  bool release_files(ShellResult<DialogChoice> answer) {
    FilesDone done;
    {
      std::lock_guard lock(mutex_);
      done = std::move(held_);
      held_ = nullptr;
    }
    if (!done) return false;
    done(std::move(answer));
    return true;
  }

  std::vector<FileRequest> file_requests() const {
    std::lock_guard lock(mutex_);
    return file_requests_;
  }
  std::vector<MessageDialogOptions> message_requests() const {
    std::lock_guard lock(mutex_);
    return message_requests_;
  }

  void open_files(const FileDialogOptions& options, FilesDone done) override { files(false, options, std::move(done)); }
  void save_file(const FileDialogOptions& options, FilesDone done) override { files(true, options, std::move(done)); }
  void show_message(const MessageDialogOptions& options, MessageDone done) override {
    ShellResult<bool> answer = std::unexpected(ShellError{"no scripted answer"});
    {
      std::lock_guard lock(mutex_);
      message_requests_.push_back(options);
      if (!messages_.empty()) {
        answer = std::move(messages_.front());
        messages_.pop_front();
      }
    }
    done(std::move(answer));
  }

 private:
  void files(bool save, const FileDialogOptions& options, FilesDone done) {
    ShellResult<DialogChoice> answer = std::unexpected(ShellError{"no scripted answer"});
    {
      std::lock_guard lock(mutex_);
      file_requests_.push_back({save, options});
      if (hold_) {
        hold_ = false;
        held_ = std::move(done);
        return;
      }
      if (!files_.empty()) {
        answer = std::move(files_.front());
        files_.pop_front();
      }
    }
    done(std::move(answer));
  }

  mutable std::mutex mutex_;
  std::deque<ShellResult<DialogChoice>> files_;
  std::deque<ShellResult<bool>> messages_;
  bool hold_ = false;
  FilesDone held_;
  std::vector<FileRequest> file_requests_;
  std::vector<MessageDialogOptions> message_requests_;
};

inline DialogChoice chose(std::vector<std::string> paths) {
  std::vector<DialogFile> files;
  for (auto& p : paths) files.push_back(DialogFile::path(std::move(p)));
  return files;
}

}  // namespace kestrin::testing
