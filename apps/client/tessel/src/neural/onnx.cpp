#include "tessel/onnx.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include <cstddef>
#include <map>
#include <mutex>

namespace tessel::onnx {

namespace {

// Opaque runtime objects; only pointers to them are ever held.
struct OrtStatus;
struct OrtEnv;
struct OrtSessionOptions;
struct OrtSession;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;
struct OrtRunOptions;

struct OrtApiBase {
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

// The interface version whose function table the slots below come from.
constexpr std::uint32_t kApiVersion = 13;

enum Slot : std::size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetIntraOpNumThreads = 24,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
};

constexpr int kLogWarning = 2;
constexpr int kElementFloat = 1;
constexpr int kElementInt64 = 7;
constexpr int kAllocatorArena = 1;
constexpr int kMemTypeDefault = 0;

}  // namespace

class Runtime {
 public:
  void* library = nullptr;
  const OrtApiBase* base = nullptr;
  const void* const* table = nullptr;
  OrtEnv* env = nullptr;  // one per process, never released

  template <typename Fn>
  Fn fn(Slot slot) const {
    return reinterpret_cast<Fn>(const_cast<void*>(table[slot]));
  }

  // The status's message, releasing the status; empty for success.
  std::string take(OrtStatus* status) const {
    if (status == nullptr) return {};
    std::string message = fn<const char* (*)(const OrtStatus*)>(kGetErrorMessage)(status);
    fn<void (*)(OrtStatus*)>(kReleaseStatus)(status);
    if (message.empty()) message = "unknown ONNX Runtime error";
    return message;
  }
};

std::expected<std::shared_ptr<Runtime>, std::string> load_runtime(const std::filesystem::path& library) {
  // The runtime's environment is a process-wide singleton: one per library,
  // created under this lock and kept for the life of the process.
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<Runtime>> loaded;
  std::lock_guard lock(mutex);
  if (auto it = loaded.find(library); it != loaded.end()) return it->second;

  auto rt = std::make_shared<Runtime>();
  ::dlerror();
  rt->library = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (rt->library == nullptr) {
    const char* e = ::dlerror();
    return std::unexpected(std::string(e != nullptr ? e : "dlopen failed"));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(::dlsym(rt->library, "OrtGetApiBase"));
  if (get_base == nullptr) return std::unexpected(fmt::format("{}: no OrtGetApiBase symbol", library.string()));
  rt->base = get_base();
  if (rt->base == nullptr || rt->base->GetApi == nullptr)
    return std::unexpected(std::string("OrtGetApiBase gave nothing"));
  rt->table = static_cast<const void* const*>(rt->base->GetApi(kApiVersion));
  if (rt->table == nullptr) {
    return std::unexpected(fmt::format("the ONNX Runtime library {} does not offer API version {}",
                                       rt->base->GetVersionString ? rt->base->GetVersionString() : "?", kApiVersion));
  }
  OrtEnv* env = nullptr;
  auto create_env = rt->fn<OrtStatus* (*)(int, const char*, OrtEnv**)>(kCreateEnv);
  if (auto e = rt->take(create_env(kLogWarning, "tessel", &env)); !e.empty()) return std::unexpected(e);
  rt->env = env;
  loaded.emplace(library, rt);
  return rt;
}

std::string runtime_version(const Runtime& runtime) {
  return runtime.base->GetVersionString ? runtime.base->GetVersionString() : "";
}

struct Session::Impl {
  std::shared_ptr<Runtime> rt;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
};

Session::~Session() {
  if (impl_ && impl_->rt) {
    if (impl_->memory) impl_->rt->fn<void (*)(OrtMemoryInfo*)>(kReleaseMemoryInfo)(impl_->memory);
    if (impl_->session) impl_->rt->fn<void (*)(OrtSession*)>(kReleaseSession)(impl_->session);
  }
}

std::expected<std::unique_ptr<Session>, std::string> Session::create(std::shared_ptr<Runtime> rt,
                                                                     const std::filesystem::path& model,
                                                                     int intra_op_threads) {
  std::unique_ptr<Session> s(new Session());
  s->impl_ = std::make_unique<Impl>();
  s->impl_->rt = rt;
  OrtSessionOptions* options = nullptr;
  if (auto e = rt->take(rt->fn<OrtStatus* (*)(OrtSessionOptions**)>(kCreateSessionOptions)(&options)); !e.empty()) {
    return std::unexpected(e);
  }
  struct OptionsRelease {
    Runtime* rt;
    OrtSessionOptions* o;
    ~OptionsRelease() { rt->fn<void (*)(OrtSessionOptions*)>(kReleaseSessionOptions)(o); }
  } release{rt.get(), options};
  if (auto e =
          rt->take(rt->fn<OrtStatus* (*)(OrtSessionOptions*, int)>(kSetIntraOpNumThreads)(options, intra_op_threads));
      !e.empty()) {
    return std::unexpected(e);
  }
  auto create =
      rt->fn<OrtStatus* (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)>(kCreateSession);
  if (auto e = rt->take(create(rt->env, model.c_str(), options, &s->impl_->session)); !e.empty())
    return std::unexpected(e);
  auto mem = rt->fn<OrtStatus* (*)(int, int, OrtMemoryInfo**)>(kCreateCpuMemoryInfo);
  if (auto e = rt->take(mem(kAllocatorArena, kMemTypeDefault, &s->impl_->memory)); !e.empty())
    return std::unexpected(e);
  return s;
}

std::expected<Output, std::string> Session::run(std::span<const std::int64_t> input_ids,
                                                std::span<const std::int64_t> attention_mask, std::int64_t batch,
                                                std::int64_t positions, const char* output_name) {
  Runtime& rt = *impl_->rt;
  auto release_value = rt.fn<void (*)(OrtValue*)>(kReleaseValue);
  struct Values {
    decltype(release_value) release;
    OrtValue* v[3] = {nullptr, nullptr, nullptr};
    ~Values() {
      for (OrtValue* x : v)
        if (x) release(x);
    }
  } values{release_value};

  const std::int64_t shape[2] = {batch, positions};
  auto make = rt.fn<OrtStatus* (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*, std::size_t, int,
                                   OrtValue**)>(kCreateTensorWithDataAsOrtValue);
  if (auto e = rt.take(make(impl_->memory, const_cast<std::int64_t*>(input_ids.data()), input_ids.size_bytes(), shape,
                            2, kElementInt64, &values.v[0]));
      !e.empty()) {
    return std::unexpected(e);
  }
  if (auto e = rt.take(make(impl_->memory, const_cast<std::int64_t*>(attention_mask.data()),
                            attention_mask.size_bytes(), shape, 2, kElementInt64, &values.v[1]));
      !e.empty()) {
    return std::unexpected(e);
  }
  const char* input_names[2] = {"input_ids", "attention_mask"};
  const char* output_names[1] = {output_name};
  auto run = rt.fn<OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,
                                  std::size_t, const char* const*, std::size_t, OrtValue**)>(kRun);
  Output out;
  if (auto e = rt.take(run(impl_->session, nullptr, input_names, values.v, 2, output_names, 1, &values.v[2]));
      !e.empty()) {
    // Asking for an output the graph does not have is reported by the run.
    if (e.find("Invalid output name") != std::string::npos) return out;
    return std::unexpected(e);
  }
  if (values.v[2] == nullptr) return out;
  out.found = true;

  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto e = rt.take(rt.fn<OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>(kGetTensorTypeAndShape)(
          values.v[2], &info));
      !e.empty()) {
    return std::unexpected(e);
  }
  struct InfoRelease {
    Runtime& rt;
    OrtTensorTypeAndShapeInfo* i;
    ~InfoRelease() { rt.fn<void (*)(OrtTensorTypeAndShapeInfo*)>(kReleaseTensorTypeAndShapeInfo)(i); }
  } info_release{rt, info};
  int type = 0;
  if (auto e =
          rt.take(rt.fn<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*)>(kGetTensorElementType)(info, &type));
      !e.empty()) {
    return std::unexpected(e);
  }
  std::size_t rank = 0;
  if (auto e = rt.take(
          rt.fn<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(kGetDimensionsCount)(info, &rank));
      !e.empty()) {
    return std::unexpected(e);
  }
  out.shape.resize(rank);
  if (auto e = rt.take(rt.fn<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t)>(
          kGetDimensions)(info, out.shape.data(), rank));
      !e.empty()) {
    return std::unexpected(e);
  }
  std::size_t count = 0;
  if (auto e = rt.take(rt.fn<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(
          kGetTensorShapeElementCount)(info, &count));
      !e.empty()) {
    return std::unexpected(e);
  }
  out.is_float = type == kElementFloat;
  if (!out.is_float) return out;
  void* data = nullptr;
  if (auto e = rt.take(rt.fn<OrtStatus* (*)(OrtValue*, void**)>(kGetTensorMutableData)(values.v[2], &data));
      !e.empty()) {
    return std::unexpected(e);
  }
  const auto* f = static_cast<const float*>(data);
  out.values.assign(f, f + count);
  return out;
}

}  // namespace tessel::onnx
