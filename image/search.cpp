// The search for the first header. Nothing marks where the prefix ends
// (reader.h says what the first header is): every offset that holds
// ENTRY_MAGIC is a candidate, and candidates are walked together, in
// batches, front to back, so that the file is read once whatever the
// prefix holds.
#include "image/search.h"

#include "image/candidates.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <queue>
#include <vector>

namespace {

const char NO_CHAIN[] = "no entries end on an end record at the end of the file";
const char NOT_AN_IMAGE[] = "not an image: it does not end with an end record";

// Offsets on walks that failed, ahead of the search, are remembered so that
// no later walk reads on from them and the search stays linear. More of them
// than this mean a file built to be slow to search, which is refused rather
// than given unbounded memory.
constexpr std::size_t MAX_FAILED_OFFSETS = 1 << 18;

// Candidates are walked together in batches that grow eightfold up to this
// many: few where a sound image's first candidate is most often the answer,
// many where a hostile prefix offers them by the thousand.
constexpr std::size_t MAX_BATCH = 1 << 16;

// Where the next header a batch wants lies closer than this, the window is
// loaded: copying a gap this long costs about what one more small read does.
constexpr std::uint64_t DENSE_GAP = 8 * 1024;

// Sorted offsets on walks that failed, ahead of the search. A batch asks
// about offsets in increasing order, so a cursor answers in passing.
struct failed_offsets {
    std::vector<std::uint64_t> sorted;
    std::size_t cursor = 0;

    bool contains(std::uint64_t offset) {
        while (cursor < sorted.size() && sorted[cursor] < offset)
            ++cursor;
        return cursor < sorted.size() && sorted[cursor] == offset;
    }
    // Drops those behind `offset`, and starts the cursor again.
    void drop_below(std::uint64_t offset) {
        sorted.erase(sorted.begin(), std::lower_bound(sorted.begin(), sorted.end(), offset));
        cursor = 0;
    }
    void add(const std::vector<std::uint64_t>& more) {
        const auto middle = static_cast<std::ptrdiff_t>(sorted.size());
        sorted.insert(sorted.end(), more.begin(), more.end());
        std::inplace_merge(sorted.begin(), sorted.begin() + middle, sorted.end());
    }
};

// A walk under way: where it stands, the first candidate that led there,
// and how many of the leading entries it has passed (all of them, once it
// is past them). Walks that meet go on as one where their futures agree.
struct walk_front {
    std::uint64_t at;
    std::uint64_t candidate;
    std::size_t depth;
    bool operator>(const walk_front& other) const {
        return at != other.at ? at > other.at : candidate > other.candidate;
    }
};

// A batch of walks: the candidates not yet started, in order; the walks
// under way, in a queue while they come in order (as from any regular
// prefix) and in a heap when they don't.
struct walk_batch {
    std::vector<std::uint64_t> candidates;
    std::size_t started = 0;
    std::deque<walk_front> in_order;
    std::priority_queue<walk_front, std::vector<walk_front>, std::greater<>> out_of_order;

    bool done() const {
        return started == candidates.size() && in_order.empty() && out_of_order.empty();
    }
    void push(const walk_front& front) {
        if (in_order.empty() || !(in_order.back() > front))
            in_order.push_back(front);
        else
            out_of_order.push(front);
    }
    std::uint64_t next_at() const {
        std::uint64_t at = out_of_order.empty() ? UINT64_MAX : out_of_order.top().at;
        if (!in_order.empty())
            at = std::min(at, in_order.front().at);
        return started < candidates.size() ? std::min(at, candidates[started]) : at;
    }
    // Every walk that stands furthest back, into `here`; returns where.
    std::uint64_t gather(std::vector<walk_front>& here) {
        const std::uint64_t at = next_at();
        here.clear();
        for (; started < candidates.size() && candidates[started] == at; ++started)
            here.push_back({at, candidates[started], 0});
        for (; !in_order.empty() && in_order.front().at == at; in_order.pop_front())
            here.push_back(in_order.front());
        for (; !out_of_order.empty() && out_of_order.top().at == at; out_of_order.pop())
            here.push_back(out_of_order.top());
        return at;
    }
};

// The walks that go on from one header, merged: the first candidate of
// those past the leading entries, and of those still among them, which
// can be only one depth, as no header is two leading entries. One still
// among them that started after one past them has nothing to add.
struct next_walks {
    std::uint64_t past = UINT64_MAX;
    std::uint64_t leading = UINT64_MAX;
    std::size_t depth = 0;
};

next_walks step_walks(const std::vector<walk_front>& here, const unsigned char* header,
                      const std::vector<field_bytes>& fields) {
    next_walks next;
    for (const walk_front& front : here) {
        if (front.depth < fields.size() && !is_leading(header, fields[front.depth]))
            continue;
        const std::size_t depth = std::min(front.depth + 1, fields.size());
        if (depth == fields.size()) {
            next.past = std::min(next.past, front.candidate);
        } else if (front.candidate < next.leading) {
            next.leading = front.candidate;
            next.depth = depth;
        }
    }
    if (next.past < next.leading)
        next.leading = UINT64_MAX;
    return next;
}

// The first candidate among `here` that is past the leading entries.
std::uint64_t first_past_leading(const std::vector<walk_front>& here, std::size_t leading) {
    std::uint64_t first = UINT64_MAX;
    for (const walk_front& front : here)
        if (front.depth == leading)
            first = std::min(first, front.candidate);
    return first;
}

// What a batch's walks leave behind: the headers that walks past the
// leading entries passed, from which no later walk can reach the end
// record either, unless there are too many to keep; and the header read
// last.
struct batch_trail {
    std::vector<std::uint64_t> passed;
    bool too_many = false;
    std::uint64_t previous = 0;
};

// A window read pays where the next header wanted is near this one; past a
// few pages one small read is cheaper than copying the gap. A walk on its
// own is likely to step as far as it did last time.
bool read_densely(const walk_batch& batch, std::uint64_t at, std::uint64_t previous) {
    const std::uint64_t next_at = batch.next_at();
    return next_at == UINT64_MAX ? at - previous < READ_WINDOW_SIZE : next_at - at < DENSE_GAP;
}

// Moves the walks that `next` merged on past the header at `at`, noting
// it where a later batch can need it: those start past this one's last.
void step_past(walk_batch& batch, batch_trail& trail, std::size_t failed_count, std::uint64_t at,
               const unsigned char* header, const next_walks& next, std::size_t leading) {
    const std::uint64_t to = at + entry_length(read_header_fields(header).size);
    if (next.past != UINT64_MAX) {
        if (at > batch.candidates.back()) {
            trail.too_many =
                trail.too_many || trail.passed.size() + failed_count >= MAX_FAILED_OFFSETS;
            if (!trail.too_many)
                trail.passed.push_back(at);
        }
        batch.push({to, next.past, leading});
    }
    if (next.leading != UINT64_MAX)
        batch.push({to, next.leading, next.depth});
}

// Walks a batch of candidates together, always stepping the walks that
// stand furthest back, so the file is read front to back whatever the
// prefix and walks that meet are merged. A candidate whose walk passes the
// leading entries and reaches the end record is a first header; the first
// such is `first`. A batch in which every walk fails leaves the headers
// that walks past the leading entries passed in `failed`.
trial walk_together(image_reader& reader, walk_batch& batch, const std::vector<field_bytes>& fields,
                    failed_offsets& failed, std::uint64_t& first, image_fault& fault) {
    const std::uint64_t end = end_record_offset(reader);
    batch_trail trail;
    trail.previous = batch.candidates.front();
    std::vector<walk_front> here;
    while (!batch.done()) {
        const std::uint64_t at = batch.gather(here);
        if (at == end && (first = first_past_leading(here, fields.size())) != UINT64_MAX)
            return trial::found;
        if (at + ENTRY_HEADER_SIZE > end || failed.contains(at))
            continue;
        unsigned char header[ENTRY_HEADER_SIZE];
        if (!read_small(reader, at, header, ENTRY_HEADER_SIZE,
                        read_densely(batch, at, trail.previous), fault))
            return trial::error;
        trail.previous = at;
        if (read_header_fields(header).magic == ENTRY_MAGIC)
            step_past(batch, trail, failed.sorted.size(), at, header,
                      step_walks(here, header, fields), fields.size());
    }
    if (trail.too_many)
        return trial::too_many;
    failed.add(trail.passed);
    return trial::fails;
}

// Whether the file ends in an end record with room for a header before it.
bool end_record_closes_file(image_reader& reader, image_fault& fault) {
    // A tar file, a truncated download: said in plain words, not as an
    // offset deep inside it.
    if (reader.length < ENTRY_HEADER_SIZE)
        return plain_fault(fault, NOT_AN_IMAGE);
    const std::uint64_t end = end_record_offset(reader);
    unsigned char magic[MAGIC_SIZE];
    if (!read_small(reader, end, magic, MAGIC_SIZE, true, fault))
        return false;
    if (get_u32(magic) != END_MAGIC)
        return plain_fault(fault, NOT_AN_IMAGE);
    // A first header needs room for itself before the end record.
    if (end < ENTRY_HEADER_SIZE)
        return fault_at(fault, end, NO_CHAIN);
    return true;
}

// The first header: `found`, else `none` (with the fault that says so) or
// `error`.
trial find_first_header(image_reader& reader, const std::vector<field_bytes>& fields,
                        std::uint64_t& first, image_fault& fault) {
    if (!end_record_closes_file(reader, fault))
        return trial::error;
    const std::uint64_t end = end_record_offset(reader);
    magic_scan scan;
    failed_offsets failed;
    // One candidate first: in a sound image it is most often the answer.
    for (std::size_t size = 1;; size = std::min(8 * size, MAX_BATCH)) {
        walk_batch batch;
        std::uint64_t candidate = 0;
        trial next = trial::found;
        while (batch.candidates.size() < size &&
               (next = next_candidate(reader, scan, end - ENTRY_HEADER_SIZE, candidate, fault)) ==
                   trial::found)
            batch.candidates.push_back(candidate);
        if (next == trial::error)
            return trial::error;
        if (batch.candidates.empty()) {
            fault_at(fault, end, NO_CHAIN);
            return trial::none;
        }
        failed.drop_below(batch.candidates.front());
        switch (walk_together(reader, batch, fields, failed, first, fault)) {
        case trial::found:
            return trial::found;
        case trial::too_many:
            fault_at(fault, batch.candidates.front(), "too many entry headers to search");
            return trial::error;
        case trial::fails:
            break;
        default:
            return trial::error;
        }
    }
}

// The first header that is the leading entry `fields`.
trial first_header_named(image_reader& reader, const field_bytes& fields, std::uint64_t& at,
                         image_fault& fault) {
    magic_scan scan;
    const std::uint64_t last_start = end_record_offset(reader) - ENTRY_HEADER_SIZE;
    trial next;
    while ((next = next_candidate(reader, scan, last_start, at, fault)) == trial::found) {
        unsigned char header[ENTRY_HEADER_SIZE];
        if (!read_small(reader, at, header, ENTRY_HEADER_SIZE, false, fault))
            return trial::error;
        if (is_leading(header, fields))
            return trial::found;
    }
    return next;
}

std::string component_name(const builtin_component& entry) {
    return std::string(entry.name) + "." + std::string(entry.type);
}

// Follows the walk from `at` to the first place where it breaks, and puts
// what is wrong there in `fault`.
void walk_to_fault(image_reader& reader, std::uint64_t at, const leading_entries& leading,
                   const std::vector<field_bytes>& fields, image_fault& fault) {
    const std::uint64_t end = end_record_offset(reader);
    const std::string end_at = " the end record at offset " + std::to_string(end);
    for (std::uint64_t number = 1;; ++number) {
        const std::size_t index = static_cast<std::size_t>(number - 1);
        if (at == end && index < leading.size()) {
            fault_at(fault, at,
                     entry_fault(number, "the end record stands where the fixed component " +
                                             component_name(leading[index]) + " belongs"));
            return;
        }
        if (at == end) {
            fault_at(fault, end, NO_CHAIN);
            return;
        }
        if (at + ENTRY_HEADER_SIZE > end) {
            fault_at(fault, at,
                     entry_fault(number, (at > end ? "lies past" : "runs into") + end_at));
            return;
        }
        unsigned char header[ENTRY_HEADER_SIZE];
        if (!read_small(reader, at, header, ENTRY_HEADER_SIZE, false, fault))
            return;
        if (read_header_fields(header).magic != ENTRY_MAGIC) {
            fault_at(fault, at, entry_fault(number, "no entry header here"));
            return;
        }
        if (index < fields.size() && !is_leading(header, fields[index])) {
            fault_at(
                fault, at,
                entry_fault(number, "not the fixed component " + component_name(leading[index])));
            return;
        }
        at += entry_length(read_header_fields(header).size);
    }
}

// Puts in `fault` why no first header was found: where the walk from the
// first header of the first leading entry breaks; where there is none,
// where the walk from the first header that does reach the end record stops
// being them.
void explain_no_start(image_reader& reader, const leading_entries& leading,
                      const std::vector<field_bytes>& fields, image_fault& fault) {
    std::uint64_t at = 0;
    trial found = first_header_named(reader, fields.front(), at, fault);
    if (found == trial::none)
        found = find_first_header(reader, {}, at, fault);
    if (found == trial::found)
        walk_to_fault(reader, at, leading, fields, fault);
}

// A stream gives no end to search back from, and a prefix may hold
// candidates by the thousand: past this many in one look, its image is kept
// whole and searched as a file is.
constexpr std::size_t MAX_EARLY_CANDIDATES = 1024;

enum class early_walk { dies, passes, unknown };

// Follows the walk from `at` through the leading entries, in the reader's
// first `reader.length` bytes: where it breaks, where it passes the last of
// them (`past` is then the header after it), or that it leaves those bytes
// before either, at the header that ends at `needed`.
early_walk walk_leading_early(image_reader& reader, const std::vector<field_bytes>& fields,
                              std::uint64_t at, stream_start& start, image_fault& fault) {
    for (const field_bytes& leading : fields) {
        unsigned char header[ENTRY_HEADER_SIZE];
        start.needed = at + ENTRY_HEADER_SIZE;
        if (start.needed > reader.length ||
            !read_small(reader, at, header, ENTRY_HEADER_SIZE, false, fault))
            return early_walk::unknown;
        if (read_header_fields(header).magic != ENTRY_MAGIC || !is_leading(header, leading))
            return early_walk::dies;
        at += entry_length(read_header_fields(header).size);
    }
    start.past_leading = at;
    return early_walk::passes;
}

} // namespace

early_start start_of_stream(image_reader& reader, int fd, std::uint64_t length,
                            stream_start& start) {
    const std::vector<field_bytes> fields = fields_of(builtin_leading_entries());
    reader.fd = fd;
    reader.length = length;
    reader.window.used = 0;
    reader.far.used = 0;
    const std::uint64_t resume = start.dead_below;
    start = {};
    start.dead_below = resume;
    if (length < ENTRY_HEADER_SIZE)
        return early_start::more;
    magic_scan scan = scan_from(resume);
    image_fault fault;
    for (std::size_t count = 0; count < MAX_EARLY_CANDIDATES; ++count) {
        const trial next =
            next_candidate(reader, scan, length - ENTRY_HEADER_SIZE, start.first, fault);
        if (next == trial::none) {
            start.dead_below = length - ENTRY_HEADER_SIZE + 1;
            return early_start::more;
        }
        if (next != trial::found)
            return early_start::never;
        switch (walk_leading_early(reader, fields, start.first, start, fault)) {
        case early_walk::passes:
            return early_start::found;
        case early_walk::unknown:
            return fault.error != 0 ? early_start::never : early_start::more;
        case early_walk::dies:
            start.dead_below = start.first + 1;
            break;
        }
    }
    return early_start::never;
}

bool find_start(image_reader& reader, const leading_entries& leading, std::uint64_t& first,
                image_fault& fault) {
    const std::vector<field_bytes> fields = fields_of(leading);
    const trial found = find_first_header(reader, fields, first, fault);
    if (found == trial::none && !leading.empty())
        explain_no_start(reader, leading, fields, fault);
    return found == trial::found;
}
