// The network queries on Windows: hidden, unelevated PowerShell children of the system's own
// powershell.exe, their scripts passed as -EncodedCommand (Base64 of UTF-16LE text).
#include <windows.h>

#include <string>

#include "common/crypto.h"
#include "platform/network_query.h"

namespace talvex::platform {
namespace {

// Frames as compact JSON lines on UTF-8 pipes; the first error ends the request with a
// failed result (or, when even that cannot be printed, the child with exit code 2).
constexpr const char* kWorkerScript = R"PS(
$ErrorActionPreference = 'Stop'
$utf8 = New-Object System.Text.UTF8Encoding $false
$in = New-Object System.IO.StreamReader([Console]::OpenStandardInput(), $utf8)
$out = New-Object System.IO.StreamWriter([Console]::OpenStandardOutput(), $utf8)
$out.AutoFlush = $true
function Send($o) {
  $t = ConvertTo-Json $o -Compress -Depth 6
  if ($utf8.GetByteCount($t) -gt 65535) { throw 'frame too long' }
  $out.Write($t + "`n")
}
while ($true) {
  $line = $in.ReadLine()
  if ($null -eq $line) { break }
  if ($utf8.GetByteCount($line) -gt 511) { exit 2 }
  try { $r = $line | ConvertFrom-Json } catch { exit 2 }
  if ((@($r.PSObject.Properties.Name | Sort-Object) -join ',') -cne 'bind_ip,generation,request_id') { exit 2 }
  if ($r.request_id -isnot [string] -or $r.request_id -cnotmatch '^[0-9a-f]{32}$') { exit 2 }
  if (-not ($r.generation -is [int] -or $r.generation -is [long]) -or $r.generation -lt 0) { exit 2 }
  $ip = $null
  if ($r.bind_ip -isnot [string] -or -not [System.Net.IPAddress]::TryParse($r.bind_ip, [ref]$ip) -or
      $ip.AddressFamily -ne 'InterNetwork' -or $ip.ToString() -cne $r.bind_ip) { exit 2 }
  $id = [ordered]@{ request_id = $r.request_id; generation = $r.generation; bind_ip = $r.bind_ip }
  function Frame($extra) {
    $f = [ordered]@{}
    foreach ($k in $id.Keys) { $f[$k] = $id[$k] }
    foreach ($k in $extra.Keys) { $f[$k] = $extra[$k] }
    Send $f
  }
  $watch = [Diagnostics.Stopwatch]::StartNew(); $am = 0.0; $pm = 0.0; $phase = 'address'
  try {
    Frame ([ordered]@{ kind = 'stage'; phase = 'address' })
    $step = [Diagnostics.Stopwatch]::StartNew()
    $matched = @(Get-NetIPAddress -AddressFamily IPv4 | Where-Object { $_.IPAddress -ceq $r.bind_ip })
    if ($matched.Count -gt 16) { throw 'too many rows' }
    $am = $step.Elapsed.TotalMilliseconds
    $phase = 'profile'
    Frame ([ordered]@{ kind = 'stage'; phase = 'profile' })
    $step = [Diagnostics.Stopwatch]::StartNew()
    $rows = New-Object System.Collections.ArrayList
    if ($matched.Count -gt 0) {
      $profiles = @(Get-NetConnectionProfile)
      foreach ($a in $matched) {
        $cats = @($profiles | Where-Object { $_.InterfaceIndex -eq $a.InterfaceIndex } |
                  ForEach-Object { [string]$_.NetworkCategory })
        [void]$rows.Add([ordered]@{ address = $a.IPAddress; interface_index = [int]$a.InterfaceIndex;
                                    address_state = [string]$a.AddressState; profiles = $cats })
      }
    }
    $pm = $step.Elapsed.TotalMilliseconds
    Frame ([ordered]@{ kind = 'result'; ok = $true; addresses = $rows.ToArray(); phase = 'complete';
                       query_ms = $watch.Elapsed.TotalMilliseconds; address_ms = $am; profile_ms = $pm })
  } catch {
    try {
      Frame ([ordered]@{ kind = 'result'; ok = $false; error = 'QUERY_FAILED'; phase = $phase;
                         query_ms = $watch.Elapsed.TotalMilliseconds; address_ms = $am; profile_ms = $pm })
    } catch { exit 2 }
  }
}
)PS";

// One-shot script that takes no input. It lists every IPv4 address with its interface index, its
// address state and the network categories of the connection profiles on the same interface. An
// address whose interface has no profile gets an empty list. The profile list is read once and
// filtered per address. The result is written as one compact JSON object in UTF-8 without a
// byte-order mark, and the script then exits 0. Depth 6 lets the nested rows and category lists
// serialise in full instead of stopping at the default depth, and any error ends the child with
// exit code 2.
constexpr const char* kCandidatesScript = R"PS(
$ErrorActionPreference = 'Stop'
try {
  $addresses = @(Get-NetIPAddress -AddressFamily IPv4)
  $profiles = @(Get-NetConnectionProfile)
  $rows = New-Object System.Collections.ArrayList
  foreach ($a in $addresses) {
    $cats = @($profiles | Where-Object { $_.InterfaceIndex -eq $a.InterfaceIndex } |
              ForEach-Object { [string]$_.NetworkCategory })
    [void]$rows.Add([ordered]@{ address = $a.IPAddress; interface_index = [int]$a.InterfaceIndex;
                                address_state = [string]$a.AddressState; profiles = $cats })
  }
  $bytes = (New-Object System.Text.UTF8Encoding $false).GetBytes(
      (ConvertTo-Json ([ordered]@{ addresses = $rows.ToArray() }) -Compress -Depth 6))
  $out = [Console]::OpenStandardOutput()
  $out.Write($bytes, 0, $bytes.Length)
  $out.Flush()
  exit 0
} catch { exit 2 }
)PS";

// The interface observer: compiles a typed declaration of the Network List Manager's COM
// interfaces once (late-bound calls do not return its GUIDs), then answers one request id per
// line with the rows of every IPv4 address whose interface matches exactly one adapter.
constexpr const char* kObserverScript = R"PS(
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$utf8 = New-Object System.Text.UTF8Encoding $false
$in = New-Object System.IO.StreamReader([Console]::OpenStandardInput(), $utf8)
$out = New-Object System.IO.StreamWriter([Console]::OpenStandardOutput(), $utf8)
$out.AutoFlush = $true
$source = @'
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
namespace TvxReconnectNlm {
  [ComImport, Guid("DCB00000-570F-4A9B-8D69-199FDBA5723B"), InterfaceType(ComInterfaceType.InterfaceIsDual)]
  public interface INetworkListManager {
    [return: MarshalAs(UnmanagedType.Interface)] object GetNetworks(int flags);
    INetwork GetNetwork(Guid networkId);
    IEnumNetworkConnections GetNetworkConnections();
    INetworkConnection GetNetworkConnection(Guid connectionId);
    bool IsConnectedToInternet { [return: MarshalAs(UnmanagedType.VariantBool)] get; }
    bool IsConnected { [return: MarshalAs(UnmanagedType.VariantBool)] get; }
    int GetConnectivity();
  }
  [ComImport, Guid("DCB00006-570F-4A9B-8D69-199FDBA5723B"), InterfaceType(ComInterfaceType.InterfaceIsDual)]
  public interface IEnumNetworkConnections {
    object NewEnum { [return: MarshalAs(UnmanagedType.IUnknown)] get; }
    [PreserveSig] int Next(uint count, [MarshalAs(UnmanagedType.Interface)] out INetworkConnection element, out uint fetched);
    [PreserveSig] int Skip(uint count);
    void Reset();
    IEnumNetworkConnections Clone();
  }
  [ComImport, Guid("DCB00005-570F-4A9B-8D69-199FDBA5723B"), InterfaceType(ComInterfaceType.InterfaceIsDual)]
  public interface INetworkConnection {
    INetwork GetNetwork();
    bool IsConnectedToInternet { [return: MarshalAs(UnmanagedType.VariantBool)] get; }
    bool IsConnected { [return: MarshalAs(UnmanagedType.VariantBool)] get; }
    int GetConnectivity();
    Guid GetConnectionId();
    Guid GetAdapterId();
    int GetDomainType();
  }
  [ComImport, Guid("DCB00002-570F-4A9B-8D69-199FDBA5723B"), InterfaceType(ComInterfaceType.InterfaceIsDual)]
  public interface INetwork {
    [return: MarshalAs(UnmanagedType.BStr)] string GetName();
    void SetName([MarshalAs(UnmanagedType.BStr)] string name);
    [return: MarshalAs(UnmanagedType.BStr)] string GetDescription();
    void SetDescription([MarshalAs(UnmanagedType.BStr)] string description);
    Guid GetNetworkId();
    int GetDomainType();
    IEnumNetworkConnections GetNetworkConnections();
    void GetTimeCreatedAndConnected(out uint lowCreated, out uint highCreated, out uint lowConnected, out uint highConnected);
    bool IsConnectedToInternet { [return: MarshalAs(UnmanagedType.VariantBool)] get; }
    bool IsConnected { [return: MarshalAs(UnmanagedType.VariantBool)] get; }
    int GetConnectivity();
    int GetCategory();
    void SetCategory(int category);
  }
  public static class Reader {
    public static string[][] Read() {
      Type type = Type.GetTypeFromCLSID(new Guid("DCB00C01-570F-4A9B-8D69-199FDBA5723B"));
      INetworkListManager manager = (INetworkListManager)Activator.CreateInstance(type);
      IEnumNetworkConnections connections = manager.GetNetworkConnections();
      List<string[]> pairs = new List<string[]>();
      for (int i = 0; i < 64; i++) {
        INetworkConnection connection;
        uint fetched;
        int result = connections.Next(1, out connection, out fetched);
        if (result < 0) Marshal.ThrowExceptionForHR(result);
        if (result != 0 || fetched != 1 || connection == null) break;
        pairs.Add(new string[] { connection.GetAdapterId().ToString("B").ToUpperInvariant(),
                                 connection.GetNetwork().GetNetworkId().ToString("B").ToUpperInvariant() });
      }
      return pairs.ToArray();
    }
  }
}
'@
try { Add-Type -TypeDefinition $source -Language CSharp } catch { exit 2 }
while ($true) {
  $line = $in.ReadLine()
  if ($null -eq $line) { break }
  if ($line -cnotmatch '^[0-9a-f]{32}$') { exit 2 }
  try {
    $addresses = @(Get-NetIPAddress -AddressFamily IPv4)
    $adapters = @(Get-NetAdapter)
    try { $profiles = @(Get-NetConnectionProfile -ErrorAction SilentlyContinue) } catch { $profiles = @() }
    $pairs = @([TvxReconnectNlm.Reader]::Read())
    $rows = New-Object System.Collections.ArrayList
    foreach ($a in $addresses) {
      $match = @($adapters | Where-Object { $_.ifIndex -eq $a.InterfaceIndex })
      if ($match.Count -ne 1) { continue }
      $n = $match[0]
      $guid = ([string]$n.InterfaceGuid).ToUpperInvariant()
      $nets = @($pairs | Where-Object { $_[0] -ceq $guid } | ForEach-Object { $_[1] })
      $cats = @($profiles | Where-Object { $_.InterfaceIndex -eq $a.InterfaceIndex } |
                ForEach-Object { [string]$_.NetworkCategory })
      [void]$rows.Add([ordered]@{ ip = [string]$a.IPAddress; prefix_length = [int]$a.PrefixLength;
                                  address_state = [string]$a.AddressState; adapter_id = $guid; network_ids = $nets;
                                  profiles = $cats; up = ([string]$n.Status -ceq 'Up');
                                  hardware = [bool]$n.HardwareInterface; virtual = [bool]$n.Virtual })
    }
    $frame = [ordered]@{ request_id = $line; interfaces = $rows.ToArray() }
  } catch {
    $frame = [ordered]@{ request_id = $line; error = 'QUERY_FAILED' }
  }
  $text = ConvertTo-Json $frame -Compress -Depth 6
  if ($utf8.GetByteCount($text) -gt 65535) { exit 2 }
  $out.Write($text + "`n")
}
)PS";

// Reads SystemRoot as UTF-16 and converts it to UTF-8. It falls back to C:\\Windows when the
// variable is unset or empty, does not fit MAX_PATH, or cannot be converted. Four output bytes per
// wide unit always suffice, since one UTF-16 unit needs at most three UTF-8 bytes.
std::string system_root() {
  wchar_t wide[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"SystemRoot", wide, MAX_PATH);
  // When the buffer is too small, GetEnvironmentVariableW returns the size needed including the
  // terminator, so length >= MAX_PATH marks a value that did not fit.
  if (length == 0 || length >= MAX_PATH) return "C:\\Windows";
  char utf8[MAX_PATH * 4];
  // length excludes the terminator, so the converted text carries no trailing null and size is its
  // exact byte count.
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), utf8, sizeof utf8, nullptr, nullptr);
  return size > 0 ? std::string(utf8, static_cast<std::size_t>(size)) : "C:\\Windows";
}

// Builds a start record for powershell.exe by its full path under System32, not a name searched
// through PATH. For example, the text "$a" becomes the bytes 24 00 61 00, which Base64-encode to
// "JABhAA==" as the single -EncodedCommand argument.
ProcessStart powershell(const char* script) {
  // The scripts are ASCII, so their UTF-16LE form is each byte followed by a zero byte.
  std::string utf16;
  // Stops at the terminating null, which is not copied.
  for (const char* c = script; *c != '\0'; ++c) {
    utf16.push_back(*c);
    utf16.push_back('\0');
  }
  ProcessStart start;
  // -NoProfile keeps profile scripts from running first, and -NonInteractive makes any prompt fail
  // instead of waiting on the pipes. The encoded form carries the multi-line script without any
  // command-line quoting.
  start.argv = {system_root() + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "-NoLogo", "-NoProfile",
                "-NonInteractive", "-EncodedCommand", base64_encode(utf16)};
  start.cwd = system_root();
  return start;
}

class WindowsNetworkQueryApi : public NetworkQueryApi {
 public:
  // Always reports support on Windows. Each start method returns a fresh ProcessStart and leaves
  // launching and piping the child to the caller.
  bool supported() override { return true; }
  // The worker reads one JSON request per line on standard input. It accepts only the exact keys
  // bind_ip, generation and request_id, with a 32-digit lowercase hex id, a non-negative integer
  // generation and an IPv4 address written in its canonical form. It answers with a stage frame
  // for the address phase, a stage frame for the profile phase and a result frame, each echoing
  // the three request fields. A request line over 511 bytes or any malformed field ends the child
  // with code 2.
  ProcessStart worker_start() override { return powershell(kWorkerScript); }
  // The child writes its single JSON object and exits, so each query needs a new process.
  ProcessStart candidates_start() override { return powershell(kCandidatesScript); }
  // The observer first compiles its Network List Manager declarations and exits with 2 if that
  // fails. It then answers each 32-digit lowercase hex id line with one JSON line holding the id
  // and either the interface rows or error QUERY_FAILED. An address is kept only when exactly one
  // adapter has its interface index. Its network ids come from up to 64 enumerated connections,
  // matched to the adapter by upper-case braced GUID text. A bad id line or an answer over 65535
  // UTF-8 bytes ends the child with code 2.
  ProcessStart observer_start() override { return powershell(kObserverScript); }
};

}  // namespace

// Each call returns a new object, and the object holds no state.
std::shared_ptr<NetworkQueryApi> open_network_query_api() { return std::make_shared<WindowsNetworkQueryApi>(); }

}  // namespace talvex::platform
