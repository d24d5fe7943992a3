// The recording filtering engine: each call becomes one line of the record
// file, and the persistent objects are kept in "<file>.state" as the base
// filtering engine would keep them, so that a later run (or `unblock`) finds
// what a killed one left. Dynamic filters live in this object only: when the
// process ends they are gone, as the engine deletes a dead session's filters.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tun/filters.h"

namespace core::tun {
namespace {

// The owner's mark in the state file: the third word of a filter line and the second of a provider
// or sublayer line. Lines with another mark are carried over untouched.
constexpr const char* kOurs = "tunvora";

// The public methods take mu_ and the private helpers expect it to be held; the mutex is not
// recursive, so a helper must not call back into a public method.
class Recording : public FilterEngine {
public:
    // state_ is built from the member path_, since the parameter has been moved from by then; this
    // needs path_ to be declared before state_. A non-empty TUNVORA_WFP_FAIL makes add() refuse
    // filters whose description contains that text.
    explicit Recording(std::string path) : path_(std::move(path)), state_(path_ + ".state") {
        if (const char* f = std::getenv("TUNVORA_WFP_FAIL"); f && *f) failOn_ = f;
    }
    ~Recording() override { release(); }

    // Runs two separate transactions, the persistent filters first and the dynamic ones second. A
    // refusal in the second leaves the first committed.
    FilterStatus install(const std::vector<Filter>& filters) override {
        std::lock_guard lock(mu_);
        std::vector<const Filter*> lasting, dynamic;
        // The two lists hold pointers into the caller's vector, which stays unchanged during the
        // call.
        for (const auto& f : filters) (f.persistent ? lasting : dynamic).push_back(&f);
        if (!lasting.empty()) {
            auto lines = load();
            record("session open persistent");
            record("transaction begin");
            // A killed run's filters go in the same transaction: no gap, no doubles.
            for (const auto& l : lines)
                if (ours(l)) record("filter delete " + field(l, 1));
            std::erase_if(lines, [](const std::string& l) { return ours(l); });
            // The provider goes in before the sublayer. Either is skipped when an earlier run left
            // it in the state, so a second install does not add it again.
            for (const char* kind : {"provider", "sublayer"}) {
                std::string entry = std::string(kind) + " " + kOurs;
                if (std::find(lines.begin(), lines.end(), entry) != lines.end()) continue;
                record(std::string(kind) + " add persistent");
                lines.push_back(entry);
            }
            for (const Filter* f : lasting) {
                // Leaving before save() is what makes the abort real: the changes so far exist
                // only in the local copy, and the file still lists the earlier filters.
                if (auto s = add(*f); !s) {
                    record("transaction abort");
                    record("session close persistent");
                    return s;
                }
                // add() has already moved nextId_ on, so the number it has just recorded is one
                // less.
                lines.push_back("filter " + std::to_string(nextId_ - 1) + " " + kOurs + " " + DescribeFilter(*f));
            }
            save(lines);
            record("transaction commit");
            record("session close persistent");
        }
        if (dynamic.empty()) return {};
        // Read again after the persistent part has been saved, so a base added a moment ago counts
        // and the dynamic filters share it.
        bool lastingBase = hasBase(load());
        if (!session_) record("session open dynamic");
        session_ = true;
        record("transaction begin");
        if (!lastingBase && !dynamicBase_) {
            record("provider add dynamic");
            record("sublayer add dynamic");
        }
        std::size_t before = dynamic_.size();
        for (const Filter* f : dynamic) {
            if (auto s = add(*f); !s) {
                // Drops what this transaction added and keeps the filters of earlier installs:
                // with 4 before and 2 added, the list shrinks from 6 back to 4.
                dynamic_.resize(before);
                record("transaction abort");
                return s;
            }
            dynamic_.push_back(DescribeFilter(*f));
        }
        // Set only at commit. After an aborted first transaction it is still false, so the next
        // attempt adds the provider and sublayer again.
        dynamicBase_ = dynamicBase_ || !lastingBase;
        record("transaction commit");
        return {};
    }

    FilterStatus removeAll() override {
        std::lock_guard lock(mu_);
        // The dynamic session ends even when the state file holds nothing of ours and the method
        // returns early.
        closeSession();
        auto lines = load();
        bool any = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return ours(l) || l == std::string("provider ") + kOurs || l == std::string("sublayer ") + kOurs;
        });
        if (!any) return {};
        record("session open persistent");
        record("transaction begin");
        for (const auto& l : lines)
            if (ours(l)) record("filter delete " + field(l, 1));
        std::erase_if(lines, [](const std::string& l) {
            return ours(l) || l == std::string("provider ") + kOurs || l == std::string("sublayer ") + kOurs;
        });
        // Sublayer and provider go after the filters that belong to them, the reverse of the order
        // in which install() adds them.
        record("sublayer delete");
        record("provider delete");
        save(lines);
        record("transaction commit");
        record("session close persistent");
        return {};
    }

    void release() override {
        std::lock_guard lock(mu_);
        closeSession();
    }

    // Reads the file rather than this object's memory, so it also finds filters left by an earlier
    // process; dynamic ones do not count.
    bool present() override {
        std::lock_guard lock(mu_);
        auto lines = load();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return ours(l); });
    }

private:
    // "filter <id> <provider> <description>"
    static bool ours(const std::string& l) { return l.rfind("filter ", 0) == 0 && field(l, 2) == kOurs; }
    // Words are counted from 0: in "filter 1000 tunvora ..." number 1 is the id and number 2 the
    // owner.
    static std::string field(const std::string& l, int n) {
        std::istringstream in(l);
        std::string w;
        for (int i = 0; i <= n; ++i) in >> w;
        return w;
    }
    static bool hasBase(const std::vector<std::string>& lines) {
        return std::find(lines.begin(), lines.end(), std::string("sublayer ") + kOurs) != lines.end();
    }

    // A refusal comes before the id is taken, so refused filters leave no hole in the numbering.
    FilterStatus add(const Filter& f) {
        std::string text = DescribeFilter(f);
        if (!failOn_.empty() && text.find(failOn_) != std::string::npos) {
            record("filter add refused " + text);
            return std::unexpected("add the filter \"" + f.name + "\": refused by the filtering engine");
        }
        // The first add picks the starting id: one above the highest in the state file, but at
        // least 1000. A highest id of 1007 gives 1008, and an empty file gives 1000. During
        // install() the file still lists the filters being replaced, so their ids are not used
        // again.
        if (nextId_ == 0) {
            for (const auto& l : load()) {
                if (l.rfind("filter ", 0) == 0) nextId_ = std::max(nextId_, std::strtoull(field(l, 1).c_str(), nullptr, 10));
            }
            nextId_ = std::max<unsigned long long>(nextId_ + 1, 1000);
        }
        record("filter add " + std::to_string(nextId_++) + " " + text);
        return {};
    }

    // Does nothing without an open session, so release(), removeAll() and the destructor may
    // follow one another in any order and the closing line is recorded once.
    void closeSession() {
        if (!session_) return;
        record("session close dynamic: " + std::to_string(dynamic_.size()) + " filters go");
        dynamic_.clear();
        dynamicBase_ = false;
        session_ = false;
    }

    // A file that does not exist yet reads as an empty list.
    std::vector<std::string> load() const {
        std::vector<std::string> lines;
        std::ifstream in(state_);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) lines.push_back(l);
        return lines;
    }
    void save(const std::vector<std::string>& lines) const {
        std::ofstream out(state_, std::ios::trunc);
        for (const auto& l : lines) out << l << "\n";
    }
    // Opened and closed for each line, so what was recorded has left the stream's buffer even if
    // the process is killed next.
    void record(const std::string& line) const {
        std::ofstream out(path_, std::ios::app);
        out << "wfp " << line << "\n";
    }

    std::mutex mu_;
    std::string path_;
    std::string state_;
    std::string failOn_;
    // 0 means not chosen yet; add() sets it on first use.
    unsigned long long nextId_ = 0;
    bool session_ = false;
    bool dynamicBase_ = false;  // the provider and sublayer are this session's own
    std::vector<std::string> dynamic_;
};

}  // namespace

std::unique_ptr<FilterEngine> MakeRecordingFilterEngine(const std::string& path) {
    return std::make_unique<Recording>(path);
}

std::unique_ptr<FilterEngine> MakeFilterEngine() {
#ifdef TUNVORA_NETCONFIG_RECORDING
    // Test builds only: a released core always talks to the filtering engine.
    if (const char* p = std::getenv("TUNVORA_WFP_RECORD"); p && *p) return MakeRecordingFilterEngine(p);
#endif
#ifdef _WIN32
    return MakeSystemFilterEngine();
#else
    return nullptr;
#endif
}

}  // namespace core::tun
