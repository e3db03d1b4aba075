// The two command vocabularies: exact argument vectors and the parsers of
// the listings. The Windows listings are synthetic samples in the layout of
// `route PRINT`.

#include <gtest/gtest.h>

#include "velt/platform/system_commands.hpp"

namespace velt::platform {
namespace {

// No test here runs a command. Each one either compares the command a vocabulary builds or feeds
// fixed text to one of its parsers, so both vocabularies are checked side by side.
const SystemCommands& win = windows_commands();
const SystemCommands& lin = linux_commands();

// make_address_v4 throws on malformed text, so a mistyped address stops the test instead of
// comparing as some default value.
asio::ip::address_v4 v4(const char* s) { return asio::ip::make_address_v4(s); }

constexpr const char* kWindowsRoutePrint =
    "===========================================================================\r\n"
    "Interface List\r\n"
    " 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection\r\n"
    "  23...00 ff 4a 3b 2c 1d ......Tidewater\r\n"
    "  1...........................Software Loopback Interface 1\r\n"
    "===========================================================================\r\n"
    "\r\n"
    "IPv4 Route Table\r\n"
    "===========================================================================\r\n"
    "Active Routes:\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.10     25\r\n"
    "          0.0.0.0        128.0.0.0         On-link          10.7.0.2      1\r\n"
    "        128.0.0.0        128.0.0.0         On-link          10.7.0.2      1\r\n"
    "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\r\n"
    "===========================================================================\r\n";

TEST(Gateway, WindowsListing) {
  struct Case {
    const char* name;
    std::string listing;
    std::optional<const char*> gateway;
  } cases[] = {
      {"realistic", kWindowsRoutePrint, "192.168.1.1"},
      {"on-link only", "          0.0.0.0          0.0.0.0         On-link      10.7.0.2     1\n", std::nullopt},
      {"loopback skipped, later line taken",
       "  0.0.0.0  0.0.0.0  127.0.0.1  127.0.0.1  5\n  0.0.0.0  0.0.0.0  192.168.1.1  192.168.1.10  25\n",
       "192.168.1.1"},
      {"first usable wins", "0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.5 5\n0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.10 25\n",
       "10.0.0.1"},
      {"zero gateway skipped", "0.0.0.0 0.0.0.0 0.0.0.0 10.0.0.5 5\n", std::nullopt},
      {"half default is no default", "0.0.0.0 128.0.0.0 10.7.0.1 10.7.0.2 1\n", std::nullopt},
      {"too few fields", "0.0.0.0 0.0.0.0\n", std::nullopt},
      {"not an address", "0.0.0.0 0.0.0.0 192.168.1 192.168.1.10 25\n", std::nullopt},
      {"tabs and no final line feed", "0.0.0.0\t0.0.0.0\t172.16.0.1\t172.16.0.9\t10", "172.16.0.1"},
      {"empty", "", std::nullopt},
  };
  // The ASSERT guards the dereference after it. It leaves the whole test on failure, so the cases
  // that follow in the table are then not run.
  for (const auto& c : cases) {
    const auto got = win.find_gateway(c.listing);
    if (c.gateway) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->to_string(), *c.gateway) << c.name;
    } else {
      // The streamed text is evaluated only when the expectation fails, and got holds a value
      // exactly then. That is why it may be dereferenced in this branch.
      EXPECT_FALSE(got.has_value()) << c.name << " gave " << got->to_string();
    }
  }
}

// The gateway is the address after `via` on a line that starts with `default`. A default route
// with only a device has none, and a subnet route does not count even though it has a `via`. As on
// Windows, a loopback gateway is passed over and the next line is tried.
TEST(Gateway, LinuxListing) {
  struct Case {
    const char* name;
    const char* listing;
    std::optional<const char*> gateway;
  } cases[] = {
      {"plain", "default via 192.0.2.1 dev p0 \n", "192.0.2.1"},
      {"with proto and metric", "default via 10.0.0.1 dev eth0 proto dhcp src 10.0.0.7 metric 100\n", "10.0.0.1"},
      {"on-link default only", "default dev velt0 scope link \n", std::nullopt},
      {"loopback skipped", "default via 127.0.0.1 dev lo\ndefault via 192.0.2.1 dev p0 metric 5\n", "192.0.2.1"},
      {"first usable wins", "default via 192.0.2.1 dev p0\ndefault via 198.51.100.1 dev p1\n", "192.0.2.1"},
      {"not a default", "192.0.2.0/24 via 192.0.2.9 dev p0\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = lin.find_gateway(c.listing);
    if (c.gateway) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->to_string(), *c.gateway) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

// The index is the number before the dots, and the wanted name may stand anywhere in the text
// after them, in any letter case. ETHERNET therefore finds `12...00 15 5d 01 02 03 ......Intel(R)
// Ethernet Connection` and gives index 12. Case folding has to cover more than ASCII, as the
// umlaut and Cyrillic rows show. A line without an index or without dots is no interface line.
TEST(InterfaceListing, Windows) {
  struct Case {
    const char* name;
    std::string listing;
    const char* wanted;
    std::optional<InterfaceRef> found;
  } cases[] = {
      // The reference names the interface as configured, never by the
      // description text the listing shows.
      {"run of six dots", "  23...00 ff 4a 3b 2c 1d ......Tidewater\n", "Tidewater", InterfaceRef{"23", "Tidewater"}},
      {"description is not the name", "  23...00 ff 4a 3b 2c 1d ......Tidewater Tunnel\n", "Tidewater",
       InterfaceRef{"23", "Tidewater"}},
      {"no run of six dots", "7...tidewater-2\n", "Tidewater", InterfaceRef{"7", "Tidewater"}},
      {"case-insensitive anywhere, first wins", kWindowsRoutePrint, "ETHERNET", InterfaceRef{"12", "ETHERNET"}},
      {"realistic", kWindowsRoutePrint, "tidewater", InterfaceRef{"23", "tidewater"}},
      {"empty name matches the first line", kWindowsRoutePrint, "", InterfaceRef{"12", ""}},
      {"missing", kWindowsRoutePrint, "Velt", std::nullopt},
      {"no dots after the index", "23 Tidewater\n", "Tidewater", std::nullopt},
      {"no index", "...Tidewater\n", "Tidewater", std::nullopt},
      {"non-ASCII lower case", "9...00 11 ......ÄRGER-Netz\n", "ärger", InterfaceRef{"9", "ärger"}},
      {"Cyrillic", "4...00 11 ......Туннель\n", "туннель", InterfaceRef{"4", "туннель"}},
  };
  for (const auto& c : cases) {
    const auto got = win.find_interface(c.listing, c.wanted);
    // Once both sides agree on whether there is a result, c.found may be dereferenced wherever got
    // holds one.
    ASSERT_EQ(got.has_value(), c.found.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->index, c.found->index) << c.name;
      EXPECT_EQ(got->alias, c.found->alias) << c.name;
    }
  }
}

// Each interface takes one line, with a literal backslash where the link details would start a new
// one. The index stands before the first colon and the device name after it.
TEST(InterfaceListing, Linux) {
  const char* listing =
      "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT group default qlen 1000\\    "
      "link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
      "2: p0@if3: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP\\    link/ether 0a:0b\n"
      "7: velt0: <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP> mtu 1420 qdisc fq_codel state UNKNOWN\n";
  EXPECT_EQ(lin.find_interface(listing, "velt0"), (InterfaceRef{"7", "velt0"}));
  // The line reads `p0@if3`; the part from the @ on is not compared, so the plain device name
  // finds it.
  EXPECT_EQ(lin.find_interface(listing, "p0"), (InterfaceRef{"2", "p0"}));
  EXPECT_EQ(lin.find_interface(listing, "velt"), std::nullopt);  // device names match exactly
  // An empty name finds nothing here, whereas the Windows parser takes it as matching the first
  // interface line.
  EXPECT_EQ(lin.find_interface(listing, ""), std::nullopt);
}

TEST(StaleRoutes, Windows) {
  const std::string listing = std::string(kWindowsRoutePrint) +
                              "        0.0.0.0        128.0.0.0        10.7.0.2     10.7.0.2      1\n"
                              "        0.0.0.0        128.0.0.0         on-link     10.7.0.2      1\n"
                              "        128.0.0.0      128.0.0.0       10.7.0.1      10.7.0.2      1\n"
                              "        0.0.0.0        128.0.0.0       10.7.0.2      192.168.1.10  1\n"
                              "        128.0.0.0      128.0.0.0       On-link       10.9.0.2      1\n"
                              "        64.0.0.0       192.0.0.0       On-link       10.7.0.2      1\n"
                              "        0.0.0.0        128.0.0.0       Onlink        10.7.0.2      1\n";
  const std::vector<StaleRoute> want = {
      {"0.0.0.0/1", "0.0.0.0"},   {"128.0.0.0/1", "0.0.0.0"},  {"0.0.0.0/1", "10.7.0.2"},
      {"0.0.0.0/1", "0.0.0.0"},   {"128.0.0.0/1", "10.7.0.1"}, {"0.0.0.0/1", "10.7.0.2"},
      {"0.0.0.0/1", "0.0.0.0"},  // any word in the gateway column is an on-link route
  };
  EXPECT_EQ(win.find_stale_routes(listing, v4("10.7.0.2"), "Tidewater"), want);
  // The physical default route is never selected.
  EXPECT_TRUE(win.find_stale_routes("0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.10 25\n", v4("192.168.1.10"), "x").empty());
}

// The gateway column of an on-link route in other display languages: one
// word, several words, or text in the console's code page that is not UTF-8.
// The rows are found by their addresses alone.
TEST(StaleRoutes, WindowsInOtherDisplayLanguages) {
  struct Case {
    const char* language;
    std::string on_link;
  } cases[] = {
      {"German", "Auf Verbindung"},
      {"French", "Sur la liaison"},
      {"Russian (UTF-8)", "\xd0\x9d\xd0\xb0 \xd0\xba\xd0\xb0\xd0\xbd\xd0\xb0\xd0\xbb\xd0\xb5"},
      {"Russian (code page 866)", "\x8d\xa0 \xaa\xa0\xad\xa0\xab\xa5"},
      {"Japanese", "\xe3\x83\xaa\xe3\x83\xb3\xe3\x82\xaf\xe4\xb8\x8a"},
  };
  for (const auto& c : cases) {
    // The on-link text changes the number of fields: `Sur la liaison` makes a row of seven, a
    // single word a row of five. The interface address therefore has no fixed position counted
    // from the left.
    const std::string listing =
        "IPv4 Route Table\r\n"
        "===========================================================================\r\n"
        "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.10     25\r\n"
        "          0.0.0.0        128.0.0.0   " + c.on_link + "          10.7.0.2      1\r\n"
        "        128.0.0.0        128.0.0.0   " + c.on_link + "          10.7.0.2      1\r\n"
        "        127.0.0.0        255.0.0.0   " + c.on_link + "         127.0.0.1    331\r\n"
        "        128.0.0.0        128.0.0.0   " + c.on_link + "          10.9.0.2      1\r\n"
        "===========================================================================\r\n"
        "          0.0.0.0        128.0.0.0         10.7.0.2  1\r\n";  // persistent: no interface column
    const std::vector<StaleRoute> want = {{"0.0.0.0/1", "0.0.0.0"}, {"128.0.0.0/1", "0.0.0.0"}};
    EXPECT_EQ(win.find_stale_routes(listing, v4("10.7.0.2"), "Tidewater"), want) << c.language;
  }
}

TEST(StaleRoutes, Linux) {
  const char* listing =
      "default via 192.0.2.1 dev p0\n"
      "0.0.0.0/1 dev velt0 scope link metric 1\n"
      "128.0.0.0/1 dev velt0 scope link metric 1\n"
      "0.0.0.0/1 via 10.7.0.2 dev p0 metric 1\n"
      "128.0.0.0/1 dev other0 scope link metric 1\n"
      "10.7.0.0/24 dev velt0 proto kernel scope link src 10.7.0.2\n"
      "203.0.113.7 via 192.0.2.1 dev p0 proto 118 metric 1\n"
      "198.18.0.0/15 via 192.0.2.1 dev p0 proto 118 metric 1\n"
      "198.51.100.78 via 192.0.2.1 dev p0 metric 1\n"
      "198.51.100.79 via 192.0.2.1 dev p0 proto static metric 1\n"
      "198.51.100.80 dev p0 proto 118 scope link\n";
  // Half-defaults on the adapter, and every route of its own protocol
  // through a gateway; nothing that another program made.
  const std::vector<StaleRoute> want = {{"0.0.0.0/1", "0.0.0.0"},       {"128.0.0.0/1", "0.0.0.0"},
                                        {"0.0.0.0/1", "10.7.0.2"},       {"203.0.113.7/32", "192.0.2.1"},
                                        {"198.18.0.0/15", "192.0.2.1"}};
  EXPECT_EQ(lin.find_stale_routes(listing, v4("10.7.0.2"), "velt0"), want);
}

TEST(StaleRoutes, Ipv6BlackHolesOfTheClientOnly) {
  const char* listing =
      "::1 dev lo proto kernel metric 256 pref medium\n"
      "blackhole ::/1 dev lo proto 118 metric 1 pref medium\n"
      "blackhole 8000::/1 dev lo proto 118 metric 1 pref medium\n"
      "blackhole 8000::/1 dev lo metric 1 pref medium\n"
      "blackhole 2001:db8::/32 dev lo proto 118 metric 1 pref medium\n"
      "::/1 dev p0 proto 118 metric 1 pref medium\n";
  // A line needs the word `blackhole`, protocol 118 and one of the two halves. The fourth line
  // lacks the protocol, the fifth is a different prefix and the last is an ordinary route on p0.
  EXPECT_EQ(lin.find_stale_ipv6_blackholes(listing), (std::vector<std::string>{"::/1", "8000::/1"}));
  // Not a Windows listing: nothing in it is taken for a black hole there.
  EXPECT_TRUE(win.find_stale_ipv6_blackholes(listing).empty());
}

// The active store keeps a black hole until the machine restarts, so Windows
// lists its IPv6 routes too; rows are read by their columns whatever the
// display language's words for the first two.
TEST(StaleRoutes, WindowsIpv6BlackHolesOnTheLoopbackInterface) {
  // The listing command is optional, so its presence is asserted before the next line dereferences
  // it.
  ASSERT_TRUE(win.list_ipv6_routes().has_value());
  EXPECT_EQ(win.list_ipv6_routes()->joined(), "netsh.exe interface ipv6 show route");
  // What counts is the prefix in the fourth column together with interface index 1 in the fifth.
  // In the third case, index 7 with a gateway named `1` and the name `::/1` behind another prefix
  // would both deceive a plain text search, and `::/1 1` has too few columns.
  const struct {
    const char* language;
    std::string listing;
    std::vector<std::string> want;
  } cases[] = {
      {"English",
       "\r\n"
       "Publish  Type      Met  Prefix                    Idx  Gateway/Interface Name\r\n"
       "-------  --------  ---  ------------------------  ---  ------------------------\r\n"
       "No       Manual    1    ::/1                      1    Loopback Pseudo-Interface 1\r\n"
       "No       Manual    1    8000::/1                  1    Loopback Pseudo-Interface 1\r\n"
       "No       System    256  ::1/128                   1    Loopback Pseudo-Interface 1\r\n"
       "No       Manual    256  ::/0                      12   fe80::1\r\n",
       {"::/1", "8000::/1"}},
      {"German, one half only",
       "Veröffentlichen  Typ       Met  Präfix                    Idx  Gateway/Schnittstellenname\r\n"
       "Nein             Manuell   1    8000::/1                  1    Loopback Pseudo-Interface 1\r\n",
       {"8000::/1"}},
      {"the halves on another interface, or a name that looks like one",
       "No       Manual    1    ::/1                      23   Tidewater\r\n"
       "No       Manual    1    8000::/1                  7    1\r\n"
       "No       Manual    5    2001:db8::/32             1    ::/1\r\n"
       "::/1 1\r\n",
       {}},
      {"listed twice",
       "No       Manual    1    ::/1                      1    Loopback Pseudo-Interface 1\r\n"
       "No       Manual    1    ::/1                      1    Loopback Pseudo-Interface 1\r\n",
       {"::/1"}},
  };
  // A half listed twice is reported once here, unlike the IPv4 routes, where repeated rows give
  // repeated results.
  for (const auto& c : cases) EXPECT_EQ(win.find_stale_ipv6_blackholes(c.listing), c.want) << c.language;
}

TEST(WindowsVocabulary, CommandLines) {
  // The quotes inside the alias exercise two steps. They are first dropped, giving the argument
  // name="Tide water"; windows_command_line then wraps that argument in quotes and puts a
  // backslash before each inner one.
  const InterfaceRef ref{"23", "Tide \"water\""};
  // The target carries both the mask and the prefix length because route.exe is given the mask and
  // `ip` the prefix length.
  const Ipv4RouteTarget host{"203.0.113.7", "255.255.255.255", 32};
  // The flag after the interface reference chooses how it is named: false gives the index
  // (name=23), true the alias. The last flag of set_dns tells the first server, which is set, from
  // a further one, which is added at index 2. Delete commands carry no metric.
  struct Case {
    Command command;
    const char* line;
  } cases[] = {
      {win.route(RouteChange::Add, host, "192.168.1.1"),
       "route.exe add 203.0.113.7 mask 255.255.255.255 192.168.1.1 metric 1"},
      {win.route(RouteChange::Delete, host, "192.168.1.1"), "route.exe delete 203.0.113.7 mask 255.255.255.255 192.168.1.1"},
      {win.onlink_route(RouteChange::Add, "0.0.0.0/1", "23"),
       "netsh.exe interface ipv4 add route prefix=0.0.0.0/1 interface=23 nexthop=0.0.0.0 metric=1 store=active"},
      {win.onlink_route(RouteChange::Delete, "128.0.0.0/1", "23"),
       "netsh.exe interface ipv4 delete route prefix=128.0.0.0/1 interface=23 nexthop=0.0.0.0 store=active"},
      {win.set_address(ref, false, v4("10.7.0.2"), 24),
       "netsh.exe interface ip set address name=23 static 10.7.0.2 255.255.255.0"},
      {win.set_address(ref, true, v4("10.7.0.2"), 0),
       "netsh.exe interface ip set address \"name=\\\"Tide water\\\"\" static 10.7.0.2 0.0.0.0"},
      {*win.set_dns(ref, false, asio::ip::make_address("10.7.0.1"), true),
       "netsh.exe interface ip set dns name=23 static 10.7.0.1"},
      {*win.set_dns(ref, false, asio::ip::make_address("2001:db8::53"), false),
       "netsh.exe interface ip add dns name=23 2001:db8::53 index=2"},
      {win.ipv6_blackhole(RouteChange::Add, "::/1"), "netsh.exe interface ipv6 add route ::/1 1 metric=1 store=active"},
      {win.ipv6_blackhole(RouteChange::Delete, "8000::/1"), "netsh.exe interface ipv6 delete route 8000::/1 1"},
      {win.list_interfaces(), "route.exe PRINT -4"},
      {win.list_default_routes(), "route.exe PRINT 0.0.0.0"},
      {win.list_routes(), "route.exe PRINT -4"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.command), c.line);
  // On-link routes name their interface by this text: the index on Windows, the device name on
  // Linux.
  EXPECT_EQ(win.route_interface(ref), "23");
}

TEST(WindowsVocabulary, NetworkProfileScript) {
  // The alias ends up inside a single-quoted PowerShell string, where a quote is written twice.
  // PowerShell also accepts the typographic quote U+2019 as a closing quote, so that one has to be
  // doubled too.
  const auto cmd = win.network_profile({"23", "O'Brien\u2019s"});
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->program, "powershell.exe");
  // The checks below reach up to args[4], so the count has to hold first.
  ASSERT_EQ(cmd->args.size(), 5u);
  EXPECT_EQ((std::vector<std::string>(cmd->args.begin(), cmd->args.begin() + 4)),
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"}));
  // The loop makes at most ten tries with 200 ms after each failed one, about two seconds in all,
  // because the profile may not exist yet when the script starts. It ends at the first profile
  // found.
  EXPECT_EQ(cmd->args[4],
            "for ($i = 0; $i -lt 10; $i++) { $profile = Get-NetConnectionProfile -InterfaceAlias 'O''Brien\u2019\u2019s' "
            "-ErrorAction SilentlyContinue; if ($profile) { $profile | Set-NetConnectionProfile -NetworkCategory Private "
            "-ErrorAction SilentlyContinue; break; }; Start-Sleep -Milliseconds 200; }");
}

TEST(LinuxVocabulary, CommandLines) {
  const InterfaceRef ref{"7", "velt0"};
  const Ipv4RouteTarget block{"198.18.0.0", "255.254.0.0", 15};
  // Commands are compared argument by argument, so no quoting takes part. Adding a route writes
  // protocol 118, by which find_stale_routes later knows it; deleting leaves the protocol out but
  // repeats the metric.
  struct Case {
    Command command;
    Command want;
  } cases[] = {
      {lin.route(RouteChange::Add, block, "192.0.2.1"),
       {"ip", {"-4", "route", "add", "198.18.0.0/15", "via", "192.0.2.1", "proto", "118", "metric", "1"}}},
      {lin.route(RouteChange::Delete, block, "192.0.2.1"),
       {"ip", {"-4", "route", "del", "198.18.0.0/15", "via", "192.0.2.1", "metric", "1"}}},
      {lin.onlink_route(RouteChange::Add, "0.0.0.0/1", "velt0"),
       {"ip", {"-4", "route", "add", "0.0.0.0/1", "dev", "velt0", "proto", "118", "metric", "1"}}},
      {lin.set_address(ref, true, v4("10.7.0.2"), 24), {"ip", {"-4", "addr", "replace", "10.7.0.2/24", "dev", "velt0"}}},
      {lin.ipv6_blackhole(RouteChange::Add, "8000::/1"),
       {"ip", {"-6", "route", "add", "blackhole", "8000::/1", "proto", "118", "metric", "1"}}},
      {lin.ipv6_blackhole(RouteChange::Delete, "::/1"), {"ip", {"-6", "route", "del", "blackhole", "::/1", "metric", "1"}}},
      {*lin.list_ipv6_routes(), {"ip", {"-6", "route", "show"}}},
      {lin.list_default_routes(), {"ip", {"-4", "route", "show", "default"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.command, c.want) << c.command.joined();
  EXPECT_EQ(lin.route_interface(ref), "velt0");
  // Linux has no command for DNS or for the network profile, so a caller must check these results
  // before using them.
  EXPECT_FALSE(lin.set_dns(ref, false, asio::ip::make_address("10.7.0.1"), true).has_value());
  EXPECT_FALSE(lin.network_profile(ref).has_value());
}

TEST(DottedText, MaskAndAddress) {
  // Zero is the edge case, since shifting a 32-bit value by 32 places is undefined in C++.
  EXPECT_EQ(dotted_mask(0), "0.0.0.0");
  EXPECT_EQ(dotted_mask(1), "128.0.0.0");
  EXPECT_EQ(dotted_mask(24), "255.255.255.0");
  EXPECT_EQ(dotted_mask(31), "255.255.255.254");
  EXPECT_EQ(dotted_mask(32), "255.255.255.255");
  EXPECT_EQ(parse_dotted_ipv4("10.7.0.2"), v4("10.7.0.2"));
  EXPECT_EQ(parse_dotted_ipv4("255.255.255.255"), v4("255.255.255.255"));
  // Exactly four decimal parts are accepted, each from 0 to 255, without leading zeros, empty
  // parts or trailing blanks.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "01.2.3.4", "1.2.3.4 ", "a.b.c.d", "1..2.3", "1.2.3.1234"}) {
    EXPECT_FALSE(parse_dotted_ipv4(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velt::platform
