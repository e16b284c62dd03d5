// The event types a run reports (-e): the names the option takes, and the set
// a comma-separated list of them makes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class EventTypes {
public:
    // A run without -e: every type.
    EventTypes() = default;

    // True when events of type (an FSE_ code) are reported.
    bool wants(int type) const;
    // True while no list narrowed the set.
    bool everything() const { return everything_; }
    // Narrows the set to the types named in list, and adds them to those of
    // lists given before: type names without their FSE_ prefix and the
    // aliases create, modify and attrib, any case, separated by commas. On a
    // name that is none of those, returns false with that name in bad, and
    // the set is as it was.
    bool add_list(std::string_view list, std::string &bad);

private:
    bool everything_ = true;
    uint32_t bits_ = 0;  // one bit for each nameable type, once narrowed
};

// The names add_list takes, for a message: "create_file, create_dir, ...".
std::string event_type_names();

// The set of this run, which -e narrows.
EventTypes &run_event_types();
