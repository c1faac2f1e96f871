/*
 * Checks the DNS code at two levels: KorvastDnsHandler as a function from request bytes to answer
 * bytes, and DnsServer over loopback UDP with dig and a raw socket. Requests start from query()
 * and are altered at fixed header offsets, so the helpers depend on its layout. The server
 * scenarios are coroutines that spawn serve() on their own executor and collect output for the
 * TEST body to compare afterwards.
 */
#include "network/gateway/dns_server.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "sys/process.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::run_and_stop;
using testing::run_task;

const auto loopback = asio::ip::address_v4::loopback();

// A query for example.com with id 0x1234: `flags` is the header's third and fourth byte,
// `type` the question's type.
Bytes query(std::uint16_t type = 1, std::uint16_t flags = 0x0100, std::uint16_t id = 0x1234) {
    Bytes q{static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            static_cast<std::uint8_t>(flags >> 8),
            static_cast<std::uint8_t>(flags),
            0,
            1,
            0,
            0,
            0,
            0,
            0,
            0};
    // The literal is split because a hex escape swallows every hex digit after it: "\x07e" would
    // be the single byte 0x7E, and "\x03c" would be 0x3C.
    for (std::uint8_t b : std::string("\x07"
                                      "example\x03"
                                      "com"))
        q.push_back(b);
    // The zero ends the name, then come the type, high byte first, and class 1 (IN).
    q.insert(q.end(),
             {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
    return q;
}

// Reads a big-endian 16-bit number. There is no range check, so `at + 1` must lie inside the
// buffer.
std::uint16_t u16_at(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

TEST(KorvastDnsHandler, AnswersAnAQueryWithItsAddressAndTtl60) {
    const KorvastDnsHandler handler(asio::ip::make_address_v4("10.1.2.3"));
    const auto answer = handler.handle_request(query());
    ASSERT_TRUE(answer);
    const Bytes& a = *answer;
    EXPECT_EQ(u16_at(a, 0), 0x1234);
    EXPECT_EQ(u16_at(a, 2), 0x8100);  // response, QUERY, rd copied; aa, tc, ra, ad clear
    EXPECT_EQ(u16_at(a, 4), 1);       // the question comes back
    EXPECT_EQ(u16_at(a, 6), 1);       // one answer
    EXPECT_EQ(u16_at(a, 8), 0);
    EXPECT_EQ(u16_at(a, 10), 0);
    // The record ends in: type A, class IN, TTL 60, length 4, the address.
    const Bytes tail(a.end() - 14, a.end());
    // The 14 bytes are 2 + 2 + 4 + 2 + 4. Counting from the end keeps the check independent of how
    // the record's name is encoded.
    EXPECT_EQ(tail, (Bytes{0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1, 2, 3}));
}

TEST(KorvastDnsHandler, HeaderBitsAndResponseCodes) {
    struct Case {
        std::string name;
        Bytes request;
        std::uint16_t flags;  // of the answer
        std::uint16_t answers;
    };
    // The opcode sits in bits 11 to 14 and is copied: NOTIFY is 4, so 0x2000 comes back as 0x8000
    // + 0x2000 + response code 4 = 0xA004. In 0x0720 the bits are aa (0x0400), tc (0x0200), rd
    // (0x0100) and ad (0x0020), of which rd alone survives.
    const Case cases[] = {
        {"checking disabled is copied", query(1, 0x0110), 0x8110, 1},
        {"no recursion desired", query(1, 0x0000), 0x8000, 1},
        {"authoritative, truncated and ad bits are not copied", query(1, 0x0720), 0x8100, 1},
        {"AAAA is a name error", query(28), 0x8103, 0},
        {"MX is a name error", query(15), 0x8103, 0},
        {"NOTIFY is not implemented", query(6, 0x2000), 0xA004, 0},
        {"UPDATE is not implemented", query(6, 0x2800), 0xA804, 0},
    };
    const KorvastDnsHandler handler(loopback);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = handler.handle_request(c.request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(u16_at(*answer, 2), c.flags);
        EXPECT_EQ(u16_at(*answer, 6), c.answers);
        EXPECT_EQ(u16_at(*answer, 8) + u16_at(*answer, 10), 0);
    }
}

// `request` with one more record, an A record for the question's name, counted at `count_at`
// (8: authority). Requests of that shape are read by the message library.
Bytes with_record(Bytes request, std::size_t count_at) {
    // Raises the low byte of the count, which is enough for the small counts used here.
    request[count_at + 1] = static_cast<std::uint8_t>(request[count_at + 1] + 1);
    // 0xC00C is a compression pointer to offset 12, where the question's name begins. After it
    // come type A, class IN, TTL 5, length 4 and the address 192.0.2.1.
    request.insert(request.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 192, 0, 2, 1});
    return request;
}

// An EDNS OPT record (UDP size 1232, one cookie option) after `request`.
Bytes with_edns(Bytes request) {
    // Byte 11 is the low byte of the additional count. OPT records belong to that last section, so
    // appending at the end keeps the sections in order.
    request[11] = static_cast<std::uint8_t>(request[11] + 1);
    // An OPT record has the root name and type 41, and its class field carries the UDP size:
    // 0x04D0 is 1232. The data length 12 is 4 bytes of option header plus the 8-byte cookie.
    request.insert(request.end(),
                   {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 12, 0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8});
    return request;
}

TEST(KorvastDnsHandler, TheUsualRequestGetsTheAnswerTheMessageLibraryBuilds) {
    const KorvastDnsHandler handler(asio::ip::make_address_v4("10.1.2.3"));
    // One request for each kind of outcome: an address, a name error, an opcode that is not
    // implemented, and a copied "checking disabled" bit.
    for (const Bytes& plain : {query(), query(28), query(1, 0x2000), query(1, 0x0110)}) {
        const auto fast = handler.handle_request(plain);
        ASSERT_TRUE(fast);
        // An authority record sends the same request through the library.
        EXPECT_EQ(handler.handle_request(with_record(plain, 8)), fast);
        // Equality over all bytes also means that the answer to an EDNS request carries no OPT
        // record of its own.
        EXPECT_EQ(handler.handle_request(with_edns(plain)), fast);
    }
}

TEST(KorvastDnsHandler, DatagramsThatAreNoRequestGetNoAnswer) {
    Bytes truncated = query();
    // Leaves 26 of the 29 bytes, so the question stops after the first byte of its type.
    truncated.resize(truncated.size() - 3);
    Bytes garbage(40, 0xFF);
    // The top bit of the flags marks a response, as in 0x8100. Answering one could set two servers
    // replying to each other without end.
    const std::pair<std::string, Bytes> cases[] = {
        {"empty", {}},
        {"shorter than a header", {0x12, 0x34, 0x01}},
        {"question cut off", truncated},
        {"a response", query(1, 0x8100)},
        {"garbage", garbage},
    };
    const KorvastDnsHandler handler(loopback);
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(handler.handle_request(request));
    }
    // Here the header is whole and merely announces no question (byte 5 is the low byte of that
    // count), so the sender does get an answer, with an error code.
    Bytes no_question = query();
    no_question.resize(12);
    no_question[5] = 0;
    const auto answer = handler.handle_request(no_question);
    ASSERT_TRUE(answer);
    EXPECT_EQ(u16_at(*answer, 2) & 0x000F, 1);  // FORMERR
}

// Owning the pointer by value keeps the server alive for as long as serve() runs, whatever its
// creator does.
asio::awaitable<void> serve_in_background(std::shared_ptr<DnsServer> server) {
    auto served = co_await server->serve();
    (void)served;
}

// Blocks until dig ends. A single try of 3 s means that a missing answer is not hidden by a retry,
// and dig gives up well before the 10 s process limit.
std::string dig(std::uint16_t port, std::vector<std::string> extra) {
    std::vector<std::string> argv{"dig",      "@127.0.0.1", "-p", std::to_string(port),
                                  "+tries=1", "+time=3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto ran = sys::run_process(argv, 10s);
    if (!ran) return "dig failed: " + ran.error().message();
    return ran->stdout_text;
}

struct DigCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> expected;      // each must appear in dig's output
    std::vector<std::string> not_expected;  // none may
};

asio::awaitable<void> dig_cases(std::vector<DigCase> cases, std::vector<std::string>* outputs) {
    auto executor = co_await asio::this_coro::executor;
    auto bound = DnsServer::bind(executor, loopback, 0);
    // The streamed text is evaluated when the check fails and not otherwise, so error() is not
    // called on a good result. EXPECT does not leave the coroutine, hence the separate co_return.
    EXPECT_TRUE(bound) << bound.error();
    if (!bound) co_return;
    auto server = std::make_shared<DnsServer>(std::move(*bound));
    const std::uint16_t port = server->port();
    core::spawn(executor, "dns", serve_in_background(server));
    for (const auto& c : cases) {
        // Copies the port and arguments into the job, and leaves the executor free to serve the
        // query that dig sends.
        auto job = [port, args = c.args] { return dig(port, args); };
        auto output = co_await core::run_blocking(job);
        outputs->push_back(std::move(output));
    }
}

TEST(DnsServer, AnswersDig) {
    // The expected texts are substrings of dig's output. The semicolon in "flags: qr rd;" pins the
    // end of the flag list, and the leading blank in " aa" and " ra" makes them match the start of
    // a word.
    const std::vector<DigCase> cases = {
        {"A for any name",
         {"nonexistent.example.org", "A"},
         {"status: NOERROR", "flags: qr rd;", "ANSWER: 1,",
          "nonexistent.example.org. 60\tIN\tA\t127.0.0.1"},
         {" aa", " ra"}},
        {"A keeps the name's case", {"MiXeD.Example", "A"}, {"MiXeD.Example.\t\t60\tIN\tA"}, {}},
        {"AAAA", {"example.com", "AAAA"}, {"status: NXDOMAIN", "ANSWER: 0,"}, {"ANSWER SECTION"}},
        {"TXT", {"example.com", "TXT"}, {"status: NXDOMAIN", "ANSWER: 0,"}, {"ANSWER SECTION"}},
        {"NOTIFY",
         {"+opcode=notify", "example.com", "SOA"},
         {"opcode: NOTIFY", "status: NOTIMP", "ANSWER: 0,"},
         {}},
        {"no recursion", {"+norecurse", "example.com"}, {"flags: qr;", "ANSWER: 1,"}, {}},
    };
    std::vector<std::string> outputs;
    run_and_stop(dig_cases(cases, &outputs));
    // Guards the indexing below, and fails as well when the bind failed and no output was
    // collected.
    ASSERT_EQ(outputs.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name + "\n" + outputs[i]);
        for (const auto& e : cases[i].expected) {
            EXPECT_NE(outputs[i].find(e), std::string::npos) << e;
        }
        for (const auto& e : cases[i].not_expected) {
            EXPECT_EQ(outputs[i].find(e), std::string::npos) << e;
        }
    }
}

// Sends four datagrams that deserve no answer and then a valid query with the id 0x4242, but
// receives once. A wrong reply to the cut query or to the response would carry the id 0x1234 and
// so be told apart.
asio::awaitable<void> malformed_then_valid(std::vector<Bytes>* answers) {
    auto executor = co_await asio::this_coro::executor;
    auto bound = DnsServer::bind(executor, loopback, 0);
    EXPECT_TRUE(bound);
    if (!bound) co_return;
    auto server = std::make_shared<DnsServer>(std::move(*bound));
    const udp::endpoint to(loopback, server->port());
    core::spawn(executor, "dns", serve_in_background(server));

    udp::socket client(executor, udp::endpoint(loopback, 0));
    Bytes cut = query();
    // 20 bytes are the header plus the label "example" with its length byte, so the name breaks
    // off between two labels.
    cut.resize(20);
    const std::vector<Bytes> datagrams = {
        {}, {1, 2, 3}, cut, query(1, 0x8100), query(1, 0x0100, 0x4242)};
    for (const auto& d : datagrams) {
        auto [ec, n] =
            co_await client.async_send_to(asio::buffer(d), to, asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec);
        (void)n;
    }
    Bytes buffer(1500);
    udp::endpoint from;
    auto receive =
        client.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    // If the server had stopped at a bad datagram, nothing would arrive; the timeout turns that
    // into a failure instead of a hang.
    auto got = co_await core::with_timeout(3s, std::move(receive));
    EXPECT_TRUE(got);
    if (!got) co_return;
    // Cuts the buffer down to the number of bytes received, the second element of the tuple.
    buffer.resize(std::get<1>(*got));
    answers->push_back(buffer);
}

TEST(DnsServer, IgnoresMalformedDatagramsAndGoesOn) {
    std::vector<Bytes> answers;
    run_and_stop(malformed_then_valid(&answers));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(u16_at(answers[0], 0), 0x4242);  // the first answer is the valid query's
}

asio::awaitable<Result<void, std::string>> start_on_taken_port() {
    auto executor = co_await asio::this_coro::executor;
    // Occupies a port chosen by the kernel and holds it until the start has returned.
    udp::socket taken(executor, udp::endpoint(loopback, 0));
    auto started = co_await start_dns_server(loopback, taken.local_endpoint().port());
    co_return started;
}

TEST(DnsServer, APortInUseIsReturnedAsTheError) {
    LogCapture logs;
    const auto started = run_task(start_on_taken_port());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Address already in use");
    // The error goes back to the caller and is not logged as well.
    EXPECT_TRUE(logs.messages().empty());
}

}  // namespace
}  // namespace vesk::network
