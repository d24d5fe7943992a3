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

    Step 2 also checks the sealing: DNS over UDP and TCP sent from the
    uplink's own address to -DnsServer must get no answer (the filtering
    platform lets port 53 out only through the adapter), and an IPv6 request
    (-Ipv6Url) must not leave with one of this machine's own IPv6 addresses.

    The kill switch, after step 2 with "Kill switch" on in the side panel:
    4. End the client, then the core, the hard way:
           taskkill /F /IM tunvora.exe
           taskkill /F /IM tunvora-core.exe
       and check that nothing leaves:
           .\windows-tun-check.ps1 -Blocked
    5. Lift the block (start Tunvora and choose Unblock, or run
       "%LOCALAPPDATA%\Tunvora\bin\tunvora-core.exe" unblock elevated), then:
           .\windows-tun-check.ps1 -Unblocked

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

    [Parameter(ParameterSetName = 'Blocked', Mandatory = $true)]
    [switch]$Blocked,

    [Parameter(ParameterSetName = 'Unblocked', Mandatory = $true)]
    [switch]$Unblocked,

    [Parameter(ParameterSetName = 'Connected')]
    [string]$Adapter = 'tunvora',

    [Parameter(ParameterSetName = 'Connected')]
    [string]$ServerAddress = '',

    [string]$PublicAddressUrl = 'https://api.ipify.org',

    [string]$QueryName = 'example.com',

    [string]$DnsServer = '1.1.1.1',

    [Parameter(ParameterSetName = 'Connected')]
    [string]$Ipv6Url = 'https://api6.ipify.org',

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

# Our filtering-platform provider: the core's sealing and kill switch filters.
$script:ProviderKey = '{49fefce1-6462-45e5-9bf6-156bf694d9bf}'

function Get-OurFilterCount {
    $file = Join-Path $env:TEMP 'tunvora-wfp-filters.xml'
    & netsh wfp show filters file="$file" | Out-Null
    if (-not (Test-Path -LiteralPath $file)) { return -1 }
    $text = Get-Content -LiteralPath $file -Raw
    Remove-Item -LiteralPath $file -ErrorAction SilentlyContinue
    return ([regex]::Matches($text, '<providerKey>' + [regex]::Escape($script:ProviderKey) + '</providerKey>',
            'IgnoreCase')).Count
}

# A DNS query for $QueryName, as it goes on the wire.
function New-DnsQuery([string]$Name) {
    $id = Get-Random -Maximum 65535
    $bytes = New-Object System.Collections.Generic.List[byte]
    $bytes.AddRange([byte[]]@([byte]($id -shr 8), [byte]($id -band 255), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0))
    foreach ($label in $Name.Split('.')) {
        $bytes.Add([byte]$label.Length)
        $bytes.AddRange([Text.Encoding]::ASCII.GetBytes($label))
    }
    $bytes.AddRange([byte[]]@(0, 0, 1, 0, 1))
    return , $bytes.ToArray()
}

# Whether $Server answers a query sent from the local address $Local ('' for any).
function Test-DnsAnswer([string]$Local, [string]$Server, [bool]$Tcp) {
    $bind = [System.Net.IPAddress]::Any
    if ($Local -ne '') { $bind = [System.Net.IPAddress]::Parse($Local) }
    $q = New-DnsQuery $QueryName
    try {
        if ($Tcp) {
            $c = New-Object System.Net.Sockets.TcpClient((New-Object System.Net.IPEndPoint($bind, 0)))
            try {
                if (-not $c.ConnectAsync($Server, 53).Wait(5000)) { return $false }
                $s = $c.GetStream()
                $s.ReadTimeout = 5000
                $s.Write([byte[]]@([byte]($q.Length -shr 8), [byte]($q.Length -band 255)), 0, 2)
                $s.Write($q, 0, $q.Length)
                $buf = New-Object byte[] 512
                return $s.Read($buf, 0, $buf.Length) -gt 2
            } finally { $c.Close() }
        }
        $u = New-Object System.Net.Sockets.UdpClient((New-Object System.Net.IPEndPoint($bind, 0)))
        try {
            $u.Client.ReceiveTimeout = 5000
            [void]$u.Send($q, $q.Length, $Server, 53)
            $from = New-Object System.Net.IPEndPoint([System.Net.IPAddress]::Any, 0)
            return $u.Receive([ref]$from).Length -gt 0
        } finally { $u.Close() }
    } catch {
        return $false
    }
}

function Test-Web([string]$Url) {
    try {
        [Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12
        $reply = Invoke-RestMethod -Uri $Url -UseBasicParsing -TimeoutSec 15 -ErrorAction Stop
        if ($reply.ip) { return ([string]$reply.ip).Trim() }
        return ([string]$reply).Trim()
    } catch {
        return $null
    }
}

# The IPv4 address of the best default route's interface other than the adapter.
function Get-UplinkAddress($Tun) {
    $routes = @(Get-NetRoute -DestinationPrefix '0.0.0.0/0' -PolicyStore ActiveStore -ErrorAction SilentlyContinue |
            Where-Object { -not $Tun -or $_.InterfaceIndex -ne $Tun.ifIndex } |
            Sort-Object { Get-EffectiveMetric $_ })
    foreach ($r in $routes) {
        $a = Get-NetIPAddress -InterfaceIndex $r.InterfaceIndex -AddressFamily IPv4 -ErrorAction SilentlyContinue |
            Select-Object -First 1
        if ($a) { return [pscustomobject]@{ Address = [string]$a.IPAddress; Interface = [string]$r.InterfaceAlias } }
    }
    return $null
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

if ($PSCmdlet.ParameterSetName -eq 'Blocked' -or $PSCmdlet.ParameterSetName -eq 'Unblocked') {
    $blocking = $PSCmdlet.ParameterSetName -eq 'Blocked'
    $running = @(Get-Process -Name 'tunvora', 'tunvora-core' -ErrorAction SilentlyContinue)
    if ($blocking) {
        $details = @()
        foreach ($p in $running) { $details += "still running: $($p.ProcessName) ($($p.Id))" }
        Write-Check ($running.Count -eq 0) 'neither the client nor the core runs' $details
    }
    $n = Get-OurFilterCount
    if ($blocking) {
        Write-Check ($n -gt 0) "Tunvora's filters are in place ($n, netsh wfp show filters)"
    } else {
        Write-Check ($n -eq 0) "no Tunvora filter left ($n, netsh wfp show filters)"
    }
    $seen = Test-Web $PublicAddressUrl
    if ($blocking) {
        Write-Check ($null -eq $seen) "$PublicAddressUrl cannot be reached" @("answered: $seen")
    } else {
        Write-Check ($null -ne $seen) "$PublicAddressUrl answers again: $seen"
    }
    foreach ($tcp in @($false, $true)) {
        $how = 'UDP'
        if ($tcp) { $how = 'TCP' }
        $answered = Test-DnsAnswer '' $DnsServer $tcp
        if ($blocking) {
            Write-Check (-not $answered) "DNS over $how to $DnsServer gets no answer"
        } else {
            Write-Check $answered "DNS over $how to $DnsServer answered again"
        }
    }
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

foreach ($tcp in @($false, $true)) {
    $how = 'UDP'
    if ($tcp) { $how = 'TCP' }
    Write-Check (Test-DnsAnswer '' $DnsServer $tcp) "DNS over $how to $DnsServer answered (through the tunnel)"
}
# Windows asks every interface's resolvers: a query bound to the uplink must not get out.
$uplink = Get-UplinkAddress $tun
if ($uplink) {
    foreach ($tcp in @($false, $true)) {
        $how = 'UDP'
        if ($tcp) { $how = 'TCP' }
        $leaked = Test-DnsAnswer $uplink.Address $DnsServer $tcp
        Write-Check (-not $leaked) "DNS over $how from the uplink's address $($uplink.Address) ($($uplink.Interface)) to $DnsServer is blocked"
    }
} else {
    Write-Output 'INFO no uplink with an IPv4 address found: the DNS leak check from the uplink was skipped'
}
$own6 = @(Get-NetIPAddress -AddressFamily IPv6 -ErrorAction SilentlyContinue |
        Where-Object { -not $tun -or $_.InterfaceIndex -ne $tun.ifIndex } | ForEach-Object { [string]$_.IPAddress })
$seen6 = Test-Web $Ipv6Url
if ($null -eq $seen6) {
    Write-Check $true "IPv6: $Ipv6Url not reached (no IPv6 leaves)"
} else {
    Write-Check ($own6 -notcontains $seen6) "IPv6: $Ipv6Url sees $seen6, not an address of this machine's own interfaces"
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
