// Proposal quality: 34 captured passages of many kinds (notes, mail, chat,
// code, office text, a cookie banner) and three rule libraries are stored in
// the real retrieval service, started as the program starts it; then 36
// questions, each with the passages and rules a person would call relevant
// (four with none), go through build_context in a fresh conversation. For
// every question the program compares with the judgements the service's
// ranked list (top 10), the auto-included chunks (phase 2) and the
// proposals (phase 3), and prints precision and recall per phase, and for
// how many questions the best proposal is a relevant passage. A second set
// of questions shares no content word with its passage (other words for the
// same things, broader or narrower ones): what meaning alone finds is
// printed apart. Questions are asked as the interface asks them: at most 8
// chunks, at each of its three context quality levels ("low", the default,
// first).
//
// Run by hand (not a test): bench/bench_proposal_quality [--verbose] [--explain]
// --explain prints, for every relevant passage that was not proposed and
// every proposal that is not relevant, where it was decided: the overlap of
// the question's and the passage's binary vectors (the service's score
// trace), the score after the word-match blend and its rank among all
// passages, against the chunk limit and the threshold.
// It uses the model found in tessel_resources beside the kestrin build (the
// generated stand-in unless a real model was put there).

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrin/dcm/commands.hpp"
#include "kestrin/runtime/assets.hpp"
#include "kestrin/runtime/config.hpp"
#include "kestrin/tessel_sidecar/manager.hpp"
#include "store/db/access.hpp"
#include "support/log.hpp"

#ifndef KESTRIN_COMPANIONS_DIR
#error "KESTRIN_COMPANIONS_DIR must name the folder of the built companions"
#endif

namespace {

namespace fs = std::filesystem;
using namespace kestrin;
using namespace std::chrono_literals;

struct Passage {
  const char* kind;
  const char* source;
  const char* title;
  const char* text;
};

// Ids are positions in this list.
const std::vector<Passage> kPassages = {
    {"notes", "Obsidian", "Budget review",
     "Quarterly budget review: marketing spend rose twelve percent while travel costs fell. Finance wants a revised "
     "forecast for the third quarter by Friday."},
    {"mail", "Thunderbird", "Flight to Lisbon",
     "Hi Ana, your flight TP1351 to Lisbon leaves on Tuesday at 07:40 from terminal 2. The hotel booking at Casa "
     "Alfama is confirmed for three nights."},
    {"chat", "Slack", "#ops",
     "Ravi: the staging database migration failed again at step 14, the users table lock timed out. Can we retry the "
     "migration after midnight when traffic is low?"},
    {"code", "VS Code", "invoices.py",
     "def parse_invoice(path): open the csv file, read every row with DictReader and return a list of Invoice "
     "objects holding the invoice number and the total as a Decimal."},
    {"office", "LibreOffice Writer", "Product council minutes",
     "Product council minutes: we agreed to ship the offline mode in version 4.2, to postpone the dark theme, and to "
     "hire two more support engineers before summer."},
    {"notes", "Obsidian", "Recipes",
     "Quenelles of pike in Nantua sauce: poach the dumplings gently in simmering fish stock for twelve minutes, then "
     "bake them in the oven covered with crayfish butter sauce."},
    {"mail", "Thunderbird", "Dentist appointment",
     "Reminder from Smile Dental: your check-up and cleaning appointment with Dr Okafor is on 14 March at 16:15. "
     "Please arrive ten minutes early."},
    {"chat", "Teams", "Design sync",
     "Mia: the new logo colours are teal and coral, the designers will send the final vector files on Monday "
     "together with the brand guidelines."},
    {"code", "VS Code", "retry.ts",
     "export async function withRetry(fn, attempts) retries a failing promise with exponential backoff, doubling "
     "the delay after every failed attempt and giving up after the last one."},
    {"office", "LibreOffice Calc", "Sales by region",
     "Sales by region spreadsheet: the northern region sold 4,200 units, the southern region 3,100 units, and "
     "online sales grew fastest at forty percent year over year."},
    {"notes", "Joplin", "Garden plan",
     "Garden plan for spring: plant tomatoes and basil along the south fence, move the raspberry canes, and repair "
     "the drip irrigation hose before April."},
    {"mail", "Thunderbird", "Lease renewal",
     "Dear tenant, your apartment lease ends on 31 May. The landlord offers a renewal for twelve months with the "
     "monthly rent raised by three percent."},
    {"chat", "Signal", "Family",
     "Mum: grandma's 90th birthday party is on Saturday at the lake house, bring the photo album and a warm jacket, "
     "it gets cold by the water in the evening."},
    {"code", "Terminal", "docker-compose.yml",
     "docker compose file: the postgres service exposes port 5432, mounts the pgdata volume, and the api service "
     "depends on postgres and reads DATABASE_URL from the environment."},
    {"office", "LibreOffice Impress", "Onboarding deck",
     "Onboarding slides for new hires: first week schedule, laptop setup with the security team, the expense "
     "policy, and who to ask about payroll questions."},
    {"notes", "Obsidian", "Reading list",
     "Reading list: The Left Hand of Darkness by Ursula Le Guin, Middlemarch by George Eliot, and a history of the "
     "Byzantine empire recommended by Tomas."},
    {"mail", "Thunderbird", "Conference talk accepted",
     "Congratulations, your talk on vector search for personal memory was accepted at the Data Systems conference "
     "in Ghent; slides are due by 2 October."},
    {"chat", "Slack", "#frontend",
     "Leo: the checkout page crashes on Safari when the coupon field is empty, I traced it to a null reference in "
     "the price formatter."},
    {"code", "VS Code", "schema.sql",
     "CREATE TABLE orders with columns id, customer_id referencing customers, created_at timestamp and status text; "
     "add an index on customer_id for the order history lookup."},
    {"office", "LibreOffice Writer", "Grant proposal",
     "Grant proposal draft: the community library requests 25,000 euros to digitise its local newspaper archive "
     "from 1890 to 1950 and open it to researchers."},
    {"notes", "Joplin", "Running log",
     "Running log: ran 10 kilometres along the river in 52 minutes, knee felt fine, next week try intervals on the "
     "track on Tuesday and a long run on Sunday."},
    {"mail", "Thunderbird", "Insurance claim",
     "Your car insurance claim 88-2041 for the damaged rear bumper has been approved; the repair shop will be paid "
     "directly and your excess is 250 euros."},
    {"chat", "WhatsApp", "Book club",
     "Book club moved to Thursday at Nora's place, we are discussing the last three chapters of Middlemarch, bring "
     "snacks if you can."},
    {"code", "Terminal", "nginx.conf",
     "nginx server block: listen on 443 with the letsencrypt certificate, proxy_pass requests under /api to the "
     "backend on port 8000, and gzip static assets."},
    {"office", "LibreOffice Calc", "Household expenses",
     "Household expenses for October: rent 1,150, groceries 420, electricity 85, internet 40 and the gym membership "
     "35; savings target missed by 60."},
    {"notes", "Obsidian", "Interview questions",
     "Interview questions for the backend engineer role: design a rate limiter, explain database indexing, and "
     "describe a production incident you resolved."},
    {"mail", "Thunderbird", "Package delivery",
     "Your parcel with the mechanical keyboard is out for delivery today between 13:00 and 17:00; the courier will "
     "leave it with a neighbour if you are out."},
    {"chat", "Slack", "#ml",
     "Priya: the embedding model drifted after retraining, recall on the evaluation set fell from 0.81 to 0.72, "
     "rolling back to last week's checkpoint."},
    {"code", "VS Code", "Makefile",
     "Makefile targets: build compiles the sources with g++ and -O2, test runs the unit tests, and clean removes "
     "the build folder and the generated headers."},
    {"office", "LibreOffice Writer", "Volunteer rota",
     "Volunteer rota for the food bank: Monday and Wednesday mornings covered, Friday afternoon still needs two "
     "drivers for the collection round."},
    {"web", "Chromium", "Cookie banner",
     "We value your privacy. We use cookies to improve your experience, show personalised ads and analyse our "
     "traffic. Accept all or manage preferences."},
    {"notes", "Joplin", "Bike repair",
     "Bike repair: replaced the rear brake pads and the chain, the gears still skip on the smallest cog, probably "
     "needs a new cassette."},
    {"mail", "Thunderbird", "School trip",
     "The year 5 school trip to the science museum is on 9 November; the permission slip and 12 pounds are due by "
     "Friday, packed lunch needed."},
    {"chat", "Teams", "Release",
     "Omar: release 4.2 is tagged, the offline mode flag is on for ten percent of users, watch the crash dashboard "
     "over the weekend."},
};

struct Rule {
  const char* title;
  const char* text;
};

// Ids are "rule-" and the position.
const std::vector<Rule> kRules = {
    {"British spelling", "Always use British spelling in answers: colour, organise, centre, travelling."},
    {"Metric units", "Give every distance, weight and temperature in metric units, never imperial ones."},
    {"Python style", "In Python code follow PEP 8, add type hints to every function and prefer pathlib over os.path."},
};

struct Question {
  const char* text;
  std::vector<int> passages;
  std::vector<int> rules;
};

const std::vector<Question> kQuestions = {
    {"When does my flight to Lisbon leave?", {1}, {}},
    {"Why did the staging database migration fail?", {2}, {}},
    {"How do I parse the invoice csv file into Invoice objects in Python?", {3}, {2}},
    {"What did the product council decide about the dark theme?", {4}, {}},
    {"How long should I poach the quenelles?", {5}, {1}},
    {"When is my dentist appointment?", {6}, {}},
    {"Which colours did the designers pick for the new logo?", {7}, {0}},
    {"How does the withRetry function back off between attempts?", {8}, {}},
    {"Which region had the most sales?", {9}, {}},
    {"What should I plant along the south fence this spring?", {10}, {}},
    {"How much will the rent go up if I renew the lease?", {11}, {}},
    {"Where is grandma's birthday party?", {12}, {}},
    {"Which port does the postgres service expose in docker compose?", {13}, {}},
    {"What is on the schedule for new hires in their first week?", {14}, {}},
    {"Which books are on my reading list?", {15, 22}, {}},
    {"When are the slides for my conference talk due?", {16}, {}},
    {"Why does the checkout page crash on Safari?", {17}, {}},
    {"How is the orders table defined and indexed?", {18}, {}},
    {"How much money does the library grant proposal request?", {19}, {}},
    {"How far did I run along the river and how long did it take?", {20}, {1}},
    {"Was my car insurance claim approved?", {21}, {}},
    {"When is the next book club meeting about Middlemarch?", {22}, {}},
    {"How is nginx configured to proxy the api?", {23}, {}},
    {"How much did I spend on groceries in October?", {24}, {}},
    {"What questions should I ask in the backend engineer interview?", {25}, {}},
    {"When will my keyboard parcel be delivered?", {26}, {}},
    {"Why did recall fall after the embedding model was retrained?", {27}, {}},
    {"What does the clean target of the Makefile do?", {28}, {}},
    {"Which shifts of the food bank volunteer rota still need drivers?", {29}, {}},
    {"What is wrong with the gears on my bike?", {31}, {}},
    {"What is due for the year 5 school trip?", {32}, {}},
    {"Is the offline mode in release 4.2 turned on for everyone?", {33, 4}, {}},
    {"What is the capital of Mongolia?", {}, {}},
    {"Explain how photosynthesis works.", {}, {}},
    {"Write a haiku about autumn rain.", {}, {}},
    {"What are good stretches for a stiff neck?", {}, {}},
};

// Each shares no content word with its passage (nor a form of one).
const std::vector<Question> kMeaningQuestions = {
    {"What time does the plane to Portugal depart?", {1}, {}},
    {"When do I see the tooth doctor?", {6}, {}},
    {"Which vegetables and herbs go in the yard this season?", {10}, {}},
    {"Is my housing payment increasing?", {11}, {}},
    {"Where is the celebration for my grandmother?", {12}, {}},
    {"Which novels am I planning to get through?", {15}, {}},
    {"How far did I jog beside the stream?", {20}, {}},
    {"Will the insurer cover fixing my automobile?", {21}, {}},
    {"When does my package arrive?", {26}, {}},
    {"What is broken on my bicycle?", {31}, {}},
    {"What must my child bring for the class excursion?", {32}, {}},
    {"How much did food shopping cost last month?", {24}, {}},
    {"Which area had the best revenue?", {9}, {}},
    {"What hues were chosen for the emblem?", {7}, {}},
    {"Why did the schema upgrade on the test server break?", {2}, {}},
};

// What the interface sends with every question: its chunk limit and the
// threshold of the context quality chosen in Settings -> Context.
constexpr std::uint32_t kInterfaceMaxChunks = 8;
struct QualityLevel {
  const char* name;
  double threshold;
};
const std::vector<QualityLevel> kQualityLevels = {{"low", 0.12}, {"medium", 0.24}, {"high", 0.40}};

std::string squeeze(std::string_view text) {
  std::string out;
  bool space = false;
  for (const char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The passage a retrieved text comes from ("p<N>"), the rule ("rule-<N>") or
// "?" when it is neither.
std::string identify(std::string_view content) {
  const std::string text = squeeze(content);
  for (std::size_t r = 0; r < kRules.size(); ++r) {
    if (text.find(kRules[r].text) != std::string::npos) return fmt::format("rule-{}", r);
  }
  for (std::size_t p = 0; p < kPassages.size(); ++p) {
    const std::string passage = squeeze(kPassages[p].text);
    // A chunk of the passage, or the passage within a longer text.
    if (passage.find(text) != std::string::npos || text.find(passage) != std::string::npos)
      return fmt::format("p{}", p);
  }
  return "?";
}

// Where one passage stood for one question.
struct Standing {
  std::optional<double> overlap;       // set dimensions the question shares with the passage
  std::optional<double> vector_score;  // the service's score from the vectors alone
  std::size_t vector_rank = 0;         // 1-based, among all passages
  double score = 0;                    // after the word-match blend and the per-source damping
  std::size_t rank = 0;                // 1-based, among all passages
};

// The score trace the service appends to for every query.
fs::path find_score_log(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "tessel-query-scores.log") return it->path();
  }
  return {};
}

// The "idx=<i> <name>=<value>" entries of the last episodic trace in `text`.
std::map<std::uint64_t, double> trace_entries(const std::string& text, std::string_view name) {
  std::map<std::uint64_t, double> out;
  const std::size_t start = text.rfind("EPISODIC pipeline");
  if (start == std::string::npos) return out;
  const std::string key = fmt::format(" {}=", name);
  std::size_t at = start;
  while ((at = text.find(" idx=", at)) != std::string::npos) {
    const std::size_t eol = text.find('\n', at);
    const std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    at += 5;
    const std::size_t value = line.find(key);
    if (value == std::string::npos) continue;
    out[std::stoull(line.substr(5))] = std::stod(line.substr(value + key.size()));
  }
  return out;
}

struct Tally {
  std::size_t proposed = 0;        // items the phase offered, over all questions
  std::size_t right = 0;           // of them, judged relevant
  std::size_t relevant = 0;        // judged relevant, over the questions with any
  std::size_t found = 0;           // of them, offered
  std::size_t offtopic_items = 0;  // items offered for questions with nothing relevant
  double precision_sum = 0;        // per-question precision, questions that offered anything
  std::size_t precision_n = 0;
  double recall_sum = 0;  // per-question recall, questions with something relevant
  std::size_t recall_n = 0;

  // `offtopic`: the question has nothing relevant at all (not only in this
  // tally's kind).
  void add(const std::set<std::string>& offered, const std::set<std::string>& judged, bool offtopic) {
    std::size_t hit = 0;
    for (const auto& id : offered) hit += judged.count(id);
    proposed += offered.size();
    right += hit;
    if (offtopic) offtopic_items += offered.size();
    if (!judged.empty()) {
      relevant += judged.size();
      found += hit;
      recall_sum += static_cast<double>(hit) / static_cast<double>(judged.size());
      ++recall_n;
    }
    if (!offered.empty()) {
      precision_sum += static_cast<double>(hit) / static_cast<double>(offered.size());
      ++precision_n;
    }
  }
  void print(std::string_view name, std::size_t offtopic_questions) const {
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-28s %9zu %11.3f %8.3f %13.3f %10.3f %18.2f\n", std::string(name).c_str(), proposed,
                ratio(static_cast<double>(right), static_cast<double>(proposed)),
                ratio(static_cast<double>(found), static_cast<double>(relevant)), ratio(precision_sum, precision_n),
                ratio(recall_sum, recall_n),
                ratio(static_cast<double>(offtopic_items), static_cast<double>(offtopic_questions)));
  }
};

template <class T>
T await_on(AppHandle& handle, Task<T> task) {
  auto future = asio::co_spawn(handle.runtime()->blocking_executor(), std::move(task), asio::use_future);
  return future.get();
}

int run(bool verbose, bool explain) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("proposal-quality-{}", ::getpid());
  fs::create_directories(dir);
  auto pool_built = store::DatabasePool::build(dir / "conversations.db");
  if (!pool_built) {
    std::fprintf(stderr, "store: %s\n", pool_built.error().display().c_str());
    return 1;
  }
  auto pool = std::make_shared<store::DatabasePool>(std::move(*pool_built));

  static const AssetTable no_assets{};
  auto context = app_context(no_assets, BuildSettings{"https://api.kestrin.example", "", ""});
  Builder builder;
  builder.runtime_threads(4);
  auto app = builder.build(std::move(*context));
  if (!app) return 1;
  SidecarSettings settings;
  settings.resource_dir = fs::path(KESTRIN_COMPANIONS_DIR);
  settings.app_data_dir = dir / "data";
  auto sidecar = std::make_shared<TesselSidecarState>(settings);
  const fs::path socket = dir / "tessel.sock";
  ::setenv("TESSEL_SOCKET", socket.c_str(), 1);
  register_context_manager(app->handle(), pool, std::make_shared<TesselSidecarClient>(socket.string(), 30s), sidecar);
  auto coordinator = app->handle().state<SyncCoordinator>();
  auto dcm = app->handle().state<DcmState>();

  // The trace goes to a sink, not the terminal.
  auto sink = std::make_shared<support::log::MemorySink>();
  std::optional<support::log::ScopedSink> quiet;
  if (!verbose) quiet.emplace(support::log::Stream::out, sink);

  AppHandle handle = app->handle();
  auto up = await_on(handle, coordinator->ensure_service());
  if (!up) {
    std::fprintf(stderr, "the retrieval service did not start: %s\n", up.error().display().c_str());
    return 1;
  }
  for (std::size_t p = 0; p < kPassages.size(); ++p) {
    IngestPayload capture;
    capture.source = kPassages[p].source;
    capture.url = fmt::format("kestrin-bench://{}/{}", kPassages[p].kind, p);
    capture.content = kPassages[p].text;
    capture.title = kPassages[p].title;
    capture.app_name = kPassages[p].source;
    auto stored = coordinator->client().post_ingest_content(capture);
    if (!stored) {
      std::fprintf(stderr, "ingest %zu: %s\n", p, stored.error().display().c_str());
      return 1;
    }
  }
  for (std::size_t r = 0; r < kRules.size(); ++r) {
    DirectiveRequest rule{support::Uuid::v4().to_string(), kRules[r].title, kRules[r].text};
    auto stored = coordinator->client().ingest_directive(rule);
    if (!stored) {
      std::fprintf(stderr, "rule %zu: %s\n", r, stored.error().display().c_str());
      return 1;
    }
  }

  // Every passage's standing for one question: the whole ranked list, and
  // the vector scores from the trace the service wrote for that query.
  fs::path score_log;
  const auto stand = [&](const std::string& text) -> std::optional<std::map<std::string, Standing>> {
    if (score_log.empty()) score_log = find_score_log(dir);
    std::error_code ec;
    const std::uintmax_t before = score_log.empty() ? 0 : fs::file_size(score_log, ec);
    QueryRequest query;
    query.query = text;
    query.top_k = kPassages.size() + kRules.size();
    auto reply = coordinator->client().query(query);
    if (!reply) {
      std::fprintf(stderr, "query: %s\n", reply.error().display().c_str());
      return std::nullopt;
    }
    std::string trace;
    if (score_log.empty()) score_log = find_score_log(dir);
    if (!score_log.empty()) {
      std::ifstream in(score_log, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(before));
      trace.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto raw = trace_entries(trace, "raw_score");
    const auto calibrated = trace_entries(trace, "calibrated_score");
    std::vector<std::pair<double, std::uint64_t>> by_vector;
    for (const auto& [index, value] : calibrated) by_vector.emplace_back(-value, index);
    std::sort(by_vector.begin(), by_vector.end());
    std::map<std::string, Standing> out;
    std::size_t rank = 0;
    for (const auto& hit : reply->results) {
      const std::string id = identify(hit.text);
      if (!id.starts_with("p")) continue;
      Standing& st = out[id];
      st.score = hit.score;
      st.rank = ++rank;
      if (const auto r = raw.find(hit.index); r != raw.end()) st.overlap = r->second;
      if (const auto c = calibrated.find(hit.index); c != calibrated.end()) {
        st.vector_score = c->second;
        for (std::size_t i = 0; i < by_vector.size(); ++i) {
          if (by_vector[i].second == hit.index) st.vector_rank = i + 1;
        }
      }
    }
    return out;
  };

  const auto measure = [&](const std::vector<Question>& questions, std::string_view heading,
                           const QualityLevel& level) -> bool {
    Tally ranked;
    Tally ranked_passages;
    Tally phase2;
    Tally phase3;
    Tally phase3_passages;
    Tally phase3_rules;
    std::size_t offtopic_questions = 0;
    std::size_t with_passages = 0;  // questions with a relevant passage
    std::size_t best_first = 0;     // of them, whose best proposal is one
    for (const Question& q : questions) {
      std::set<std::string> judged_passages;
      std::set<std::string> judged_rules;
      for (const int p : q.passages) judged_passages.insert(fmt::format("p{}", p));
      for (const int r : q.rules) judged_rules.insert(fmt::format("rule-{}", r));
      std::set<std::string> judged = judged_passages;
      judged.insert(judged_rules.begin(), judged_rules.end());
      if (judged.empty()) ++offtopic_questions;

      QueryRequest query;
      query.query = q.text;
      query.top_k = 10;
      auto reply = coordinator->client().query(query);
      if (!reply) {
        std::fprintf(stderr, "query: %s\n", reply.error().display().c_str());
        return false;
      }
      std::set<std::string> top;
      std::set<std::string> top_passages;
      for (const auto& hit : reply->results) {
        const std::string id = identify(hit.text);
        top.insert(id);
        if (id.starts_with("p")) top_passages.insert(id);
      }
      ranked.add(top, judged, judged.empty());
      ranked_passages.add(top_passages, judged_passages, judged.empty());

      BuildContextArgs args{support::Uuid::v4().to_string(),
                            support::Uuid::v4().to_string(),
                            q.text,
                            true,
                            kInterfaceMaxChunks,
                            level.threshold,
                            std::nullopt};
      auto built = await_on(handle, build_context(dcm, std::move(args)));
      if (!built) {
        std::fprintf(stderr, "build_context: %s\n", built.error().c_str());
        return false;
      }
      std::set<std::string> auto_included;
      for (const auto& chunk : built->chunks) {
        // Rules and attachments named by reference are phase 1, not retrieval.
        if (chunk.id.starts_with("ruleset-") || chunk.id.starts_with("attachment-")) continue;
        auto_included.insert(identify(chunk.content));
      }
      phase2.add(auto_included, judged, judged.empty());
      std::set<std::string> proposals;
      std::set<std::string> proposal_passages;
      std::set<std::string> proposal_rules;
      std::string shown;
      std::string best_passage;
      double best_relevance = -1;
      for (const auto& p : built->proposals) {
        const std::string id = identify(p.content);
        proposals.insert(id);
        const bool rule = id.starts_with("rule-");
        (rule ? proposal_rules : proposal_passages).insert(id);
        if (!rule && p.relevance > best_relevance) {
          best_relevance = p.relevance;
          best_passage = id;
        }
        shown += fmt::format(" {}{}({:.2f})", id, judged.count(id) ? "*" : "", p.relevance);
      }
      if (!judged_passages.empty()) {
        ++with_passages;
        best_first += judged_passages.count(best_passage);
      }
      phase3.add(proposals, judged, judged.empty());
      phase3_passages.add(proposal_passages, judged_passages, judged.empty());
      phase3_rules.add(proposal_rules, judged_rules, judged.empty());
      if (verbose || std::getenv("PROPOSAL_QUALITY_LIST")) {
        std::fprintf(stderr, "%-70s ->%s\n", q.text, shown.c_str());
      }
      if (explain) {
        std::vector<std::pair<std::string, const char*>> odd;
        for (const auto& id : judged_passages) {
          if (!proposal_passages.count(id)) odd.emplace_back(id, "relevant, not proposed");
        }
        for (const auto& id : proposal_passages) {
          if (!judged_passages.count(id)) odd.emplace_back(id, "proposed, not relevant");
        }
        if (!odd.empty()) {
          auto standings = stand(q.text);
          if (!standings) return false;
          std::printf("%s (%s)\n", q.text, level.name);
          for (const auto& [id, what] : odd) {
            const auto found = standings->find(id);
            if (found == standings->end()) {
              std::printf("  %-5s %s: not returned by the service\n", id.c_str(), what);
              continue;
            }
            const Standing& st = found->second;
            std::string vector = "vectors: not in the trace";
            if (st.overlap && st.vector_score) {
              vector = fmt::format("vectors: {:.0f} shared dimensions, score {:.3f} (rank {})", *st.overlap,
                                   *st.vector_score, st.vector_rank);
            }
            std::printf("  %-5s %s: %s; with the word match %.3f (rank %zu); limit %u, threshold %.2f\n", id.c_str(),
                        what, vector.c_str(), st.score, st.rank, kInterfaceMaxChunks, level.threshold);
          }
        }
      }
    }

    std::printf(
        "%s, context quality %s (%.2f): %zu passages, %zu rule libraries, %zu questions (%zu with nothing "
        "relevant)\n",
        std::string(heading).c_str(), level.name, level.threshold, kPassages.size(), kRules.size(), questions.size(),
        offtopic_questions);
    std::printf("%-28s %9s %11s %8s %13s %10s %18s\n", "phase", "offered", "precision", "recall", "mean prec.",
                "mean rec.", "per off-topic q.");
    ranked.print("ranked list (top 10)", offtopic_questions);
    ranked_passages.print("  passages only", offtopic_questions);
    phase2.print("phase 2 (auto-included)", offtopic_questions);
    phase3.print("phase 3 (proposals)", offtopic_questions);
    phase3_passages.print("  captured passages", offtopic_questions);
    phase3_rules.print("  rule libraries", offtopic_questions);
    std::printf("best proposal a relevant passage: %zu of %zu questions\n\n", best_first, with_passages);
    return true;
  };
  for (const QualityLevel& level : kQualityLevels) {
    if (!measure(kQuestions, "proposal quality", level)) return 1;
  }
  for (const QualityLevel& level : kQualityLevels) {
    if (!measure(kMeaningQuestions, "by meaning alone", level)) return 1;
  }

  auto stopped = await_on(handle, stop_sidecar_process(sidecar));
  (void)stopped;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  bool explain = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--explain") {
      explain = true;
    } else {
      std::fprintf(stderr, "usage: %s [--verbose] [--explain]\n", argv[0]);
      return 2;
    }
  }
  return run(verbose, explain);
}
