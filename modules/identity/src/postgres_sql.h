// Small helpers of the PostgreSQL store's statements, shared by its source
// files (postgres_db_manager.cpp, postgres_collections.cpp,
// postgres_writes.cpp, postgres_change_feed.cpp).
#pragma once

#include <exception>
#include <string>

#include <pqxx/pqxx>

namespace Zomerlin {

inline std::string quotedName(const std::string& name) { return "\"" + name + "\""; }

// The server's message without its trailing line break (the first line: the
// rest, DETAIL and HINT, may quote values).
inline std::string serverReason(const std::exception& e) {
    std::string text = e.what();
    const auto end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text;
}

// A commit whose answer was lost is a lost connection to the matcher, which
// reconnects and runs the operation again. Reads, the metadata write and
// table creation are safe to repeat; enrolment and removals settle their own
// doubt (enrollIdentity, removeRows).
inline void commitOrLost(pqxx::transaction_base& tx) {
    try {
        tx.commit();
    } catch (const pqxx::in_doubt_error&) {
        throw pqxx::broken_connection("The database connection was lost while a transaction committed");
    }
}

inline bool holdsNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Collections live in schema public, where the catalogue queries look for
// them; qualifying the name keeps a table of the same name in another schema
// on the search path (such as one named after the role) out of reach.
template <class Quoter>
std::string publicTable(Quoter& q, const std::string& name) {
    return "public." + q.quote_name(name);
}

}  // namespace Zomerlin
