#include "sanitize/sanitize.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

namespace {

struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> secret;
    std::string want;
};

const Case kCases[] = {
    {"plain text passes", "nothing to see here: host=db port=5432", std::nullopt,
     "nothing to see here: host=db port=5432"},
    {"empty secret is no secret", "abc abc", std::string(), "abc abc"},
    {"secret at every occurrence", "s3cr-Xy9 s3cr-Xy9 xs3cr-Xy9", std::string("s3cr-Xy9"), "REDACTED REDACTED xREDACTED"},
    {"secret matches are case exact", "S3CR-XY9 s3cr-Xy9", std::string("s3cr-Xy9"), "S3CR-XY9 REDACTED"},
    {"secret matches do not overlap", "ab1ab1ab1ab1ab1", std::string("ab1ab1ab1"), "REDACTEDab1ab1"},
    // A secret that is no connection string and no long, unusual word stands
    // only where a password or a whole value does.
    {"a plain secret never inside a word", "Locks pile up on table t1: division by zero", std::string("e"),
     "Locks pile up on table t1: division by zero"},
    {"a plain secret as the whole text", "e", std::string("e"), "REDACTED"},
    {"a plain secret as a value", "DATABASE_URL=e; url 'e'", std::string("e"), "DATABASE_URL=REDACTED; url 'e'"},
    {"a plain secret as a password", "division by zero 0: password: 0, u:0@h", std::string("0"),
     "division by zero 0: password: REDACTED, u:REDACTED@h"},
    {"url password", "postgres://alice:hunter2@db.example:5432/app?x=1", std::nullopt,
     "postgres://alice:REDACTED@db.example:5432/app?x=1"},
    {"url without user info", "postgres://db.example:5432/app", std::nullopt, "postgres://db.example:5432/app"},
    {"url with user but no colon", "postgres://alice@db.example:5432/app", std::nullopt,
     "postgres://alice@db.example:5432/app"},
    {"colon only after last at", "postgres://alice@db.example:5432", std::nullopt,
     "postgres://alice@db.example:5432"},
    {"password with at and colon removed whole", "postgres://u:p@s:s@w@host/db", std::nullopt,
     "postgres://u:REDACTED@host/db"},
    {"empty password marked", "postgres://u:@host/db", std::nullopt, "postgres://u:REDACTED@host/db"},
    {"several urls", "a postgres://u:p1@h1/x and postgresql://v:p2@h2 end", std::nullopt,
     "a postgres://u:REDACTED@h1/x and postgresql://v:REDACTED@h2 end"},
    {"at in path ignored", "postgres://h/db?user=a@b", std::nullopt, "postgres://h/db?user=a@b"},
    {"at in path after a user without password", "postgres://u@h:5432/db?x=a@b", std::nullopt,
     "postgres://u@h:5432/db?x=a@b"},
    // Read as a password that holds a '/': a port and path are lost, never a password shown.
    {"at in path after a port", "postgres://h:5432/db?user=a@b", std::nullopt, "postgres://h:REDACTED@b"},
    {"password with slash", "postgresql://app:Canary/Pw@host:5432/db", std::nullopt,
     "postgresql://app:REDACTED@host:5432/db"},
    {"password with slash in text", "tried postgres://u:a/b@h/db: refused", std::nullopt,
     "tried postgres://u:REDACTED@h/db: refused"},
    {"password with question mark and hash", "x postgres://u:a?b#c@h/db", std::nullopt,
     "x postgres://u:REDACTED@h/db"},
    {"password with at and slash", "postgres://u:p@s/w@h/db", std::nullopt, "postgres://u:REDACTED@h/db"},
    {"second url right after the first", "a://u:p@h,b://v:q@k", std::nullopt, "a://u:REDACTED@k"},
    {"query in authority", "postgres://h:5432?u=a@b", std::nullopt, "postgres://h:REDACTED@b"},
    {"authority ends at white space", "x://u:p@h next:y@z", std::nullopt, "x://u:REDACTED@h next:y@z"},
    {"authority ends at unicode space", "x://h:1\xE3\x80\x80u:p@z", std::nullopt, "x://h:1\xE3\x80\x80u:p@z"},
    {"scheme separator at the end", "see ://", std::nullopt, "see ://"},
    {"assignment bare", "host=h password=hunter2 user=u", std::nullopt, "host=h password=REDACTED user=u"},
    {"assignment any case with spaces", "PassWord  =  x y", std::nullopt, "PassWord  =  REDACTED y"},
    {"assignment inside longer key", "pgpassword=x", std::nullopt, "pgpassword=REDACTED"},
    {"colon after key left alone", "password: x", std::nullopt, "password: x"},
    {"tab before equals", "password\t= x", std::nullopt, "password\t= REDACTED"},
    {"plural left alone", "passwords=x", std::nullopt, "passwords=x"},
    {"key at the end", "bad password", std::nullopt, "bad password"},
    {"key and spaces at the end", "bad password  ", std::nullopt, "bad password  "},
    {"equals at the end", "password=", std::nullopt, "password=REDACTED"},
    {"equals and spaces at the end", "password = ", std::nullopt, "password = REDACTED"},
    {"tab after equals", "password=\tnext", std::nullopt, "password=\tREDACTED"},
    {"single quoted value", "password='a b c' host=h", std::nullopt, "password=REDACTED host=h"},
    {"double quoted value", "password=\"a 'b\" host=h", std::nullopt, "password=REDACTED host=h"},
    {"unclosed quote removes the rest", "password='a b host=h", std::nullopt, "password=REDACTED"},
    {"bare value ends at line break", "password=x\nnext", std::nullopt, "password=REDACTED\nnext"},
    {"two assignments", "password=a password=b", std::nullopt, "password=REDACTED password=REDACTED"},
    {"non-ascii before key", "\xC8\xBA\xE1\xBA\x9E password=x", std::nullopt,
     "\xC8\xBA\xE1\xBA\x9E password=REDACTED"},
    {"invalid utf-8 survives", "\xFF password=\xFE\xFF rest", std::nullopt, "\xFF password=REDACTED rest"},
    {"secret then url pass", "postgres://u:pw@h/db", std::string("pw"), "postgres://u:REDACTED@h/db"},
    {"whole connection string as secret", "failed: postgres://u:pw@h/db: refused",
     std::string("postgres://u:pw@h/db"), "failed: REDACTED: refused"},
};

// A connection URL inside running text whose password holds white space, as
// the parser reads it when given the URL: covered up to the '@' that ends it.
// A first word that can end the authority (a port, a whole user:password@host)
// or another scheme leaves the rest of the sentence alone.
const Case kSpacedUrlCases[] = {
    {"question with a blank in the password", "ask is postgres://u:SEC RET@host/app slow?", std::nullopt,
     "ask is postgres://u:REDACTED@host/app slow?"},
    {"quoted in a NAME assignment", "NAME='postgres://u:SEC RET@host/app'", std::nullopt,
     "NAME='postgres://u:REDACTED@host/app'"},
    {"several blanks and a query", "export X=postgresql://u:a b c@h:5432?sslmode=disable", std::nullopt,
     "export X=postgresql://u:REDACTED@h:5432?sslmode=disable"},
    {"ends at the question mark", "is postgres://u:SEC RET@host slow? ask bob@x.org", std::nullopt,
     "is postgres://u:REDACTED@host slow? ask bob@x.org"},
    {"ideographic space", "x postgres://u:SEC\xE3\x80\x80RET@h/db", std::nullopt, "x postgres://u:REDACTED@h/db"},
    {"port before a later address", "see postgres://db.example:5432 or mail me at bob@x.org", std::nullopt,
     "see postgres://db.example:5432 or mail me at bob@x.org"},
    {"port list before a later address", "x postgres://h:5432,h2:5433 down, ask admin@corp", std::nullopt,
     "x postgres://h:5432,h2:5433 down, ask admin@corp"},
    {"bracketed host before a later address", "x postgres://[::1]:5432 down, ask admin@corp", std::nullopt,
     "x postgres://[::1]:5432 down, ask admin@corp"},
    {"nothing after the colon", "x postgres://host: down, ask admin@corp", std::nullopt,
     "x postgres://host: down, ask admin@corp"},
    {"another scheme", "see https://example.com:x8080 or mail bob@x.org", std::nullopt,
     "see https://example.com:x8080 or mail bob@x.org"},
    {"a longer scheme name", "x mypostgres://u:SEC RET@h", std::nullopt, "x mypostgres://u:SEC RET@h"},
    {"never past a line break", "x postgres://u:SEC\nRET@h", std::nullopt, "x postgres://u:SEC\nRET@h"},
    {"never past a slash", "x postgres://u:SEC and /tmp/a@b", std::nullopt, "x postgres://u:SEC and /tmp/a@b"},
    {"a whole first word ends it", "x postgres://u:p@h and bob@x", std::nullopt, "x postgres://u:REDACTED@h and bob@x"},
};

// The passwords a known connection string holds. One that stands out (eight
// characters or more, of two kinds or more) is covered wherever it occurs, as
// written and decoded; another only where it stands as a password.
const std::string kUrl = "postgres://app:Canary7pw%2Bx@h/db";
const std::string kShort = "postgres://postgres:postgres@h/db";
const Case kKnownPasswordCases[] = {
    {"bare as written", "tool says Canary7pw%2Bx", kUrl, "tool says REDACTED"},
    {"bare decoded", "decoded Canary7pw+x!", kUrl, "decoded REDACTED!"},
    {"user information without a scheme", "app:Canary7pw%2Bx@h", kUrl, "app:REDACTED@h"},
    {"key=value escapes undone", "got se cr'et1", std::string("host=h password='se cr\\'et1'"), "got REDACTED"},
    {"key=value as written", "got se cr\\'et1", std::string("host=h password='se cr\\'et1'"), "got REDACTED"},
    {"query password decoded", "it is Pw x1zzzz", std::string("postgres://h/db?password=Pw%20x1zzzz"),
     "it is REDACTED"},
    {"ordinary after the key", "password: postgres.", kShort, "password: REDACTED."},
    {"ordinary as a JSON value", "{\"password\": \"postgres\"}", kShort, "{\"password\": \"REDACTED\"}"},
    {"ordinary in a longer key", "\"db_password\":\"postgres\"", kShort, "\"db_password\":\"REDACTED\""},
    {"ordinary quoted after blanks", "PASSWORD 'postgres'", kShort, "PASSWORD 'REDACTED'"},
    {"ordinary between colon and at", "postgres:postgres@h", kShort, "postgres:REDACTED@h"},
    {"short key=value", "user:abc@h, abc", std::string("host=h password=abc"), "user:REDACTED@h, abc"},
    {"ordinary elsewhere stays", "FATAL: password authentication failed for user \"postgres\"", kShort,
     "FATAL: password authentication failed for user \"postgres\""},
    {"a word that begins with it stays", "password: postgresql, database postgres", kShort,
     "password: postgresql, database postgres"},
    {"a key glued to it stays", "passwordpostgres passwords postgres", kShort,
     "passwordpostgres passwords postgres"},
    {"mixed case letters are ordinary", "PostgreSQL 16.2", std::string("postgres://u:PostgreSQL@h"),
     "PostgreSQL 16.2"},
    {"digits alone are ordinary", "size 12345678", std::string("postgres://u:12345678@h"), "size 12345678"},
    {"seven characters are short", "hunter2 x", std::string("postgres://u:hunter2@h"), "hunter2 x"},
    {"blanks only between colon and at", "login u:  @h failed; password:  x", std::string("host=h password='  '"),
     "login u:REDACTED@h failed; password:  x"},
};

// Every form a text may quote a known password in: percent-encoded in any
// mix and either case of hex digits, in NFC and NFD, inside SQL's doubled
// quotes and backslash escapes and JSON's escapes.
const std::string kAtSlash = "postgres://app:Can%40ry7%2Fpw@h/db";                    // Can@ry7/pw
const std::string kUmlaut = "postgres://u:p%C3%A4ssw%C3%B6rd1@h/db";                  // pässwörd1, NFC
const std::string kQuote = "host=h password='Qu\\'ote\\\\d9x'";                     // Qu'ote\d9x
const std::string kDouble = "postgres://u:Dq%22uote9x@h/db";                          // Dq"uote9x
const std::string kNotUtf8 = "postgres://u:Ab%FFcd1234xyz@h/db";                     // Ab\xFFcd1234xyz
const std::string kLoneLead = "postgres://u:Ab%C3cd1234xyz@h/db";                    // Ab\xC3cd1234xyz
const std::string kNotUtf8Umlaut = "postgres://u:p%C3%A4ss%FFw%C3%B6rd1@h/db";        // päss\xFFwörd1
const Case kFormCases[] = {
    {"as written", "x Can%40ry7%2Fpw y", kAtSlash, "x REDACTED y"},
    {"decoded", "x Can@ry7/pw y", kAtSlash, "x REDACTED y"},
    {"lower case hex", "x Can%40ry7%2fpw y", kAtSlash, "x REDACTED y"},
    {"half decoded", "x Can@ry7%2Fpw y", kAtSlash, "x REDACTED y"},
    {"every character encoded", "x %43%61%6e%40%72%79%37%2f%70%77 y", kAtSlash, "x REDACTED y"},
    {"nfc", "x p\u00e4ssw\u00f6rd1 y", kUmlaut, "x REDACTED y"},
    {"nfd", "x pa\u0308sswo\u0308rd1 y", kUmlaut, "x REDACTED y"},
    {"nfd percent encoded", "x pa%CC%88sswo%cc%88rd1 y", kUmlaut, "x REDACTED y"},
    {"sql doubled quote", "SELECT 'Qu''ote\\d9x'", kQuote, "SELECT 'REDACTED'"},
    {"sql backslash escapes", "SELECT E'Qu\\'ote\\\\d9x'", kQuote, "SELECT E'REDACTED'"},
    {"sql escapes with a doubled quote", "SELECT E'Qu''ote\\\\d9x'", kQuote, "SELECT E'REDACTED'"},
    {"sql identifier doubled quote", "column \"Dq\"\"uote9x\"", kDouble, "column \"REDACTED\""},
    {"json escapes", "{\"p\": \"Qu'ote\\\\d9x\"}", kQuote, "{\"p\": \"REDACTED\"}"},
    {"json escaped quote", "{\"p\": \"Dq\\\"uote9x\"}", kDouble, "{\"p\": \"REDACTED\"}"},
    {"json unicode escapes", "{\"p\": \"p\\u00e4ssw\\u00F6rd1\"}", kUmlaut, "{\"p\": \"REDACTED\"}"},
    {"json escapes of nfd", "{\"p\": \"pa\\u0308sswo\\u0308rd1\"}", kUmlaut, "{\"p\": \"REDACTED\"}"},
    // A password whose decoded bytes are no UTF-8, in the same forms, and as a
    // tool prints it that replaced those bytes.
    {"not utf-8 decoded", "auth failed for pw Ab\xFF" "cd1234xyz end", kNotUtf8, "auth failed for pw REDACTED end"},
    {"not utf-8 lower case hex", "pw Ab%ffcd1234xyz end", kNotUtf8, "pw REDACTED end"},
    {"not utf-8 replaced", "auth failed for pw Ab\uFFFDcd1234xyz end", kNotUtf8, "auth failed for pw REDACTED end"},
    {"not utf-8 sql doubled quote", "SELECT 'Ab\xFF" "cd1234xyz''x'", std::string("postgres://u:Ab%FFcd1234xyz%27x@h"),
     "SELECT 'REDACTED'"},
    {"lone lead byte decoded", "pw Ab\xC3" "cd1234xyz end", kLoneLead, "pw REDACTED end"},
    {"lone lead byte replaced", "pw Ab\uFFFDcd1234xyz end", kLoneLead, "pw REDACTED end"},
    {"not utf-8 nfd", "x pa\u0308ss\xFFwo\u0308rd1 y", kNotUtf8Umlaut, "x REDACTED y"},
    {"not utf-8 nfd replaced", "x pa\u0308ss\uFFFDwo\u0308rd1 y", kNotUtf8Umlaut, "x REDACTED y"},
};

// A password equal to its own string's user name, database name or host is a
// word the text uses for what it names: hidden only where it stands as one.
const std::string kSameUser = "postgres://app_user:app_user@h/db";
const Case kOrdinaryCases[] = {
    {"the role's name stays", "role app_user owns 3 tables", kSameUser, "role app_user owns 3 tables"},
    {"as the password after its key", "password: app_user", kSameUser, "password: REDACTED"},
    {"between colon and at", "app_user:app_user@h", kSameUser, "app_user:REDACTED@h"},
    {"the database's name stays", "database shop_db01 is full", std::string("postgres://u:shop_db01@h/shop_db01"),
     "database shop_db01 is full"},
    {"the host's name stays", "could not reach db-host1", std::string("postgres://u:db-host1@db-host1:5432/x"),
     "could not reach db-host1"},
    {"key=value names", "user app.user2 lacks rights", std::string("host=h user=app.user2 password=app.user2"),
     "user app.user2 lacks rights"},
    {"another password is hidden everywhere", "role app_user says Xy7#kLm9",
     std::string("postgres://app_user:Xy7%23kLm9@h/db"), "role app_user says REDACTED"},
};

class SanitizeTest : public testing::TestWithParam<Case> {};

TEST_P(SanitizeTest, Redacts) {
    const Case& c = GetParam();
    std::optional<std::string_view> secret;
    if (c.secret) secret = *c.secret;
    EXPECT_EQ(kv::sanitize(c.text, secret), c.want);
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name;
    for (char ch : std::string(info.param.label)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, SanitizeTest, testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(SpacedUrl, SanitizeTest, testing::ValuesIn(kSpacedUrlCases), case_name);
INSTANTIATE_TEST_SUITE_P(KnownPassword, SanitizeTest, testing::ValuesIn(kKnownPasswordCases), case_name);
INSTANTIATE_TEST_SUITE_P(Form, SanitizeTest, testing::ValuesIn(kFormCases), case_name);
INSTANTIATE_TEST_SUITE_P(Ordinary, SanitizeTest, testing::ValuesIn(kOrdinaryCases), case_name);

}  // namespace
