<#
.SYNOPSIS
    Checks Tunvora's Full VPN (TUN) mode on a real Windows 10 or 11 machine.

.DESCRIPTION
    Run it from an elevated PowerShell (right-click, "Run as administrator"),
    allowing scripts for that window only:

        Set-ExecutionPolicy -Scope Process -ExecutionPolicy Bypass

    Then, in three steps:

    1. Before connecting, save the routes and DNS servers as they are:
           .\windows-tun-check.ps1 -Before
    2. Connect Tunvora in Full VPN mode, then check the tunnel:
           .\windows-tun-check.ps1 -ServerAddress 203.0.113.7
       (-Connected is the default; without -ServerAddress the public address
       is only printed.) The adapter is found by its name (tunvora, or
       singbox_tun as the engine names it) or "Tunvora" in its name or
       description; -Adapter NAME takes that adapter alone.
    3. Disconnect, then check that everything is as it was in step 1:
           .\windows-tun-check.ps1 -After
       A difference on another adapter (an address renewed meanwhile, a
       network joined) is listed too: judge it by its interface.

    Every check prints one line that starts with "PASS" or "FAIL", followed by
    indented details where there are any. The exit code is 1 when a check
    failed, 0 otherwise. Step 1 keeps its record in %TEMP% (-StateFile to
    choose another file).

.PARAMETER ServerAddress
    The address the outside world should see: the server's, or its exit
    address when traffic leaves elsewhere (a CDN in front of a WebSocket
    server, say). A host name is resolved.
#>
[CmdletBinding(DefaultParameterSetName = 'Connected')]
param(
    [Parameter(ParameterSetName = 'Before', Mandatory = $true)]
    [switch]$Before,

    [Parameter(ParameterSetName = 'Connected')]
    [switch]$Connected,

    [Parameter(ParameterSetName = 'After', Mandatory = $true)]
    [switch]$After,

    [Parameter(ParameterSetName = 'Connected')]
    [string]$Adapter = 'tunvora',

    [Parameter(ParameterSetName = 'Connected')]
    [string]$ServerAddress = '',

    [Parameter(ParameterSetName = 'Connected')]
    [string]$PublicAddressUrl = 'https://api.ipify.org',

    [Parameter(ParameterSetName = 'Connected')]
    [string]$QueryName = 'example.com',

    [Parameter(ParameterSetName = 'Connected')]
    [string]$DnsServer = '1.1.1.1',

    [string]$StateFile = (Join-Path $env:TEMP 'tunvora-tun-check.json')
)

$script:Failed = 0

function Write-Check([bool]$Ok, [string]$Text, [string[]]$Details = @()) {
    if ($Ok) {
        Write-Output "PASS $Text"
    } else {
        Write-Output "FAIL $Text"
        $script:Failed++
    }
    foreach ($d in $Details) { Write-Output "    $d" }
}

function Get-FamilyName($Value) {
    $s = [string]$Value
    if ($s -eq '2' -or $s -eq 'IPv4') { return 'IPv4' }
    if ($s -eq '23' -or $s -eq 'IPv6') { return 'IPv6' }
    return $s
}

# The routes Windows uses now, without the metric: Windows may pick another
# interface metric when an adapter comes back, which changes nothing.
function Get-RouteRecord {
    $routes = Get-NetRoute -PolicyStore ActiveStore -ErrorAction SilentlyContinue
    foreach ($r in $routes) {
        [pscustomobject]@{
            Family      = Get-FamilyName $r.AddressFamily
            Destination = [string]$r.DestinationPrefix
            NextHop     = [string]$r.NextHop
            Interface   = [string]$r.InterfaceAlias
        }
    }
}

function Get-DnsRecord {
    $entries = Get-DnsClientServerAddress -ErrorAction SilentlyContinue
    foreach ($e in $entries) {
        $servers = @($e.ServerAddresses)
        if ($servers.Count -eq 0) { continue }
        [pscustomobject]@{
            Family    = Get-FamilyName $e.AddressFamily
            Interface = [string]$e.InterfaceAlias
            Servers   = ($servers -join ', ')
        }
    }
}

function Format-Route($r) { return "$($r.Family) $($r.Destination) via $($r.NextHop) on $($r.Interface)" }
function Format-Dns($d) { return "$($d.Interface) ($($d.Family)): $($d.Servers)" }

function Find-TunvoraAdapter {
    $all = @(Get-NetAdapter -ErrorAction SilentlyContinue)
    if ($script:AdapterGiven) {
        return @($all | Where-Object { $_.Name -eq $Adapter })
    }
    # The engine names the device singbox_tun; the core registers it as a
    # Tunvora tunnel, which Windows shows in the description.
    return @($all | Where-Object {
            $_.Name -eq $Adapter -or $_.Name -eq 'singbox_tun' -or $_.Name -like '*Tunvora*' -or
            $_.InterfaceDescription -like '*Tunvora*'
        })
}

function Get-EffectiveMetric($Route) {
    $family = Get-FamilyName $Route.AddressFamily
    $ip = Get-NetIPInterface -InterfaceIndex $Route.InterfaceIndex -AddressFamily $family -ErrorAction SilentlyContinue |
        Select-Object -First 1
    $interfaceMetric = 0
    if ($ip) { $interfaceMetric = [int]$ip.InterfaceMetric }
    return [int]$Route.RouteMetric + $interfaceMetric
}

# The default route of one family on the adapter, whole or as two halves, and
# no other interface's route for the same prefixes at the same or a lower
# metric (nor, for a whole default, halves elsewhere that would win by length).
function Test-DefaultRoute([string]$Family, [string]$Whole, [string[]]$Halves, $Tun) {
    $all = @(Get-NetRoute -AddressFamily $Family -PolicyStore ActiveStore -ErrorAction SilentlyContinue)
    $mine = @($all | Where-Object { $_.InterfaceIndex -eq $Tun.ifIndex })
    $others = @($all | Where-Object { $_.InterfaceIndex -ne $Tun.ifIndex })
    $hasHalves = $true
    foreach ($h in $Halves) {
        if (@($mine | Where-Object { $_.DestinationPrefix -eq $h }).Count -eq 0) { $hasHalves = $false }
    }
    $hasWhole = @($mine | Where-Object { $_.DestinationPrefix -eq $Whole }).Count -gt 0
    $wanted = "$Whole or $($Halves -join ' + ')"

    if (-not $hasHalves -and -not $hasWhole) {
        $elsewhere = @($others | Where-Object { $_.DestinationPrefix -eq $Whole -or $Halves -contains $_.DestinationPrefix })
        if ($Family -eq 'IPv6' -and $elsewhere.Count -eq 0) {
            # IPv6 switched off on this machine: nothing can leave that way.
            Write-Check $true "IPv6: no default route on any interface (IPv6 is off), none expected on $($Tun.Name)"
            return
        }
        $details = @()
        foreach ($r in $elsewhere) { $details += "leaves by $($r.DestinationPrefix) on $($r.InterfaceAlias) metric $(Get-EffectiveMetric $r)" }
        Write-Check $false "${Family}: no default route ($wanted) on $($Tun.Name)" $details
        return
    }

    $prefixes = @($Whole)
    if ($hasHalves) { $prefixes = $Halves }
    $beaten = @()
    $metrics = @()
    foreach ($p in $prefixes) {
        $ours = ($mine | Where-Object { $_.DestinationPrefix -eq $p } | ForEach-Object { Get-EffectiveMetric $_ } |
                Measure-Object -Minimum).Minimum
        $metrics += "$p metric $ours"
        foreach ($r in @($others | Where-Object { $_.DestinationPrefix -eq $p })) {
            $m = Get-EffectiveMetric $r
            if ($m -le $ours) { $beaten += "$p on $($r.InterfaceAlias) metric $m (ours $ours)" }
        }
    }
    if (-not $hasHalves) {
        foreach ($r in @($others | Where-Object { $Halves -contains $_.DestinationPrefix })) {
            $beaten += "$($r.DestinationPrefix) on $($r.InterfaceAlias) is longer than our $Whole"
        }
    }
    if ($beaten.Count -eq 0) {
        Write-Check $true "${Family}: default route on $($Tun.Name), lowest: $($metrics -join ', ')"
    } else {
        Write-Check $false "${Family}: default route on $($Tun.Name) ($($metrics -join ', ')) is not the one Windows uses" $beaten
    }
}

function Test-Elevated {
    $principal = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())
    return $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)
}

# ---- main ----

$script:AdapterGiven = $PSBoundParameters.ContainsKey('Adapter')

if (-not (Test-Elevated)) {
    Write-Check $false 'run from an elevated PowerShell ("Run as administrator")'
    exit 1
}

if ($PSCmdlet.ParameterSetName -eq 'Before') {
    $record = [pscustomobject]@{
        Taken  = (Get-Date).ToString('o')
        Routes = @(Get-RouteRecord)
        Dns    = @(Get-DnsRecord)
    }
    $record | ConvertTo-Json -Depth 5 | Set-Content -Path $StateFile -Encoding UTF8
    Write-Output "Saved $($record.Routes.Count) routes and the DNS servers of $($record.Dns.Count) interfaces to $StateFile."
    Write-Output 'Now connect Tunvora in Full VPN mode and run this script again without -Before.'
    exit 0
}

if ($PSCmdlet.ParameterSetName -eq 'After') {
    if (-not (Test-Path -LiteralPath $StateFile)) {
        Write-Check $false "no record at ${StateFile}: run with -Before before connecting"
        exit 1
    }
    $saved = Get-Content -LiteralPath $StateFile -Raw | ConvertFrom-Json

    $was = @(@($saved.Routes) | ForEach-Object { Format-Route $_ })
    $now = @(Get-RouteRecord | ForEach-Object { Format-Route $_ })
    $left = @($now | Where-Object { $was -notcontains $_ })
    $missing = @($was | Where-Object { $now -notcontains $_ })
    $details = @()
    foreach ($r in $left) { $details += "left behind: $r" }
    foreach ($r in $missing) { $details += "missing:     $r" }
    if ($details.Count -eq 0) {
        Write-Check $true "routes as before ($($now.Count))"
    } else {
        Write-Check $false "routes differ from before: $($left.Count) left behind, $($missing.Count) missing" $details
    }

    $was = @(@($saved.Dns) | ForEach-Object { Format-Dns $_ })
    $now = @(Get-DnsRecord | ForEach-Object { Format-Dns $_ })
    $left = @($now | Where-Object { $was -notcontains $_ })
    $missing = @($was | Where-Object { $now -notcontains $_ })
    $details = @()
    foreach ($d in $left) { $details += "now:    $d" }
    foreach ($d in $missing) { $details += "before: $d" }
    if ($details.Count -eq 0) {
        Write-Check $true "DNS servers as before ($($now.Count) interfaces)"
    } else {
        Write-Check $false 'DNS servers differ from before' $details
    }

    $adapters = @(Get-NetAdapter -ErrorAction SilentlyContinue | Where-Object {
            $_.Name -eq 'singbox_tun' -or $_.Name -like '*Tunvora*' -or $_.InterfaceDescription -like '*Tunvora*'
        })
    $details = @()
    foreach ($a in $adapters) { $details += "$($a.Name) ($($a.InterfaceDescription)), $($a.Status)" }
    Write-Check ($adapters.Count -eq 0) 'no Tunvora adapter left' $details
    if ($script:Failed -gt 0) { exit 1 }
    exit 0
}

# Connected.
$found = @(Find-TunvoraAdapter)
$tun = $null
if ($found.Count -eq 0) {
    Write-Check $false "no adapter named '$Adapter' or described as Tunvora (Get-NetAdapter); name it with -Adapter"
} else {
    $tun = $found[0]
    $details = @()
    if ($found.Count -gt 1) { foreach ($a in @($found | Select-Object -Skip 1)) { $details += "also: $($a.Name) ($($a.InterfaceDescription))" } }
    Write-Check ([string]$tun.Status -eq 'Up') "adapter $($tun.Name) ($($tun.InterfaceDescription)), index $($tun.ifIndex), $($tun.Status)" $details
}

if ($tun) {
    Test-DefaultRoute 'IPv4' '0.0.0.0/0' @('0.0.0.0/1', '128.0.0.0/1') $tun
    Test-DefaultRoute 'IPv6' '::/0' @('::/1', '8000::/1') $tun

    $dns = @(Get-DnsClientServerAddress -InterfaceIndex $tun.ifIndex -ErrorAction SilentlyContinue |
            Where-Object { @($_.ServerAddresses).Count -gt 0 })
    $details = @()
    foreach ($d in $dns) { $details += "$(Get-FamilyName $d.AddressFamily): $(@($d.ServerAddresses) -join ', ')" }
    Write-Check ($dns.Count -gt 0) "DNS servers set on $($tun.Name)" $details
}

try {
    $answer = @(Resolve-DnsName -Name $QueryName -Server $DnsServer -DnsOnly -ErrorAction Stop |
            Where-Object { $_.IPAddress } | ForEach-Object { $_.IPAddress })
    Write-Check ($answer.Count -gt 0) "DNS query for $QueryName to $DnsServer answered: $($answer -join ', ')"
} catch {
    Write-Check $false "DNS query for $QueryName to $DnsServer not answered: $($_.Exception.Message)"
}

try {
    # Windows PowerShell 5.1 may still offer only TLS 1.0 by default.
    [Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12
    $reply = Invoke-RestMethod -Uri $PublicAddressUrl -UseBasicParsing -TimeoutSec 20 -ErrorAction Stop
    if ($reply.ip) { $seen = ([string]$reply.ip).Trim() } else { $seen = ([string]$reply).Trim() }
    if ($ServerAddress -eq '') {
        Write-Output "INFO public address seen by ${PublicAddressUrl}: $seen (give -ServerAddress to check it)"
    } else {
        $expected = @()
        $parsed = $null
        if ([System.Net.IPAddress]::TryParse($ServerAddress, [ref]$parsed)) {
            $expected = @($parsed.ToString())
        } else {
            $expected = @([System.Net.Dns]::GetHostAddresses($ServerAddress) | ForEach-Object { $_.ToString() })
        }
        Write-Check ($expected -contains $seen) "public address $seen, expected $ServerAddress ($($expected -join ', '))"
    }
} catch {
    Write-Check $false "public address from $PublicAddressUrl not read: $($_.Exception.Message)"
}

if ($script:Failed -gt 0) { exit 1 }
exit 0
