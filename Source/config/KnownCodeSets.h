#pragma once

// Every code set that the hub's own code treats apart, by identifier: the one place these
// identifiers are spelt. The names give the device family; a note says more where the name cannot.
// Apple TV reached over DACP.
inline constexpr const char* kCodeSetAppleTVDACP = "C325A914-DCD6-4C7E-8BC7-DB0E5350541D";
// Apple TV keyed through an IR gateway.
inline constexpr const char* kCodeSetAppleTVIR = "250BAA08-A9C1-4DAE-B02B-8F9D576F41D3";
// Apple TV driven by the media-remote plug-in.
inline constexpr const char* kCodeSetAppleTVMediaRemote = "9CA883C0-2B3A-40CB-91CC-1C3D74D72F1C";
inline constexpr const char* kCodeSetArlo = "7351598A-B557-4E2E-AB90-44F957B94BCF";
inline constexpr const char* kCodeSetBoseSoundTouch = "8EFB06E2-C9EE-4C72-B18E-45D491D5C08A";
// Automation devices reporting levels in bracketed lines.
inline constexpr const char* kCodeSetBracketedLevels = "45C1EF1B-C896-42ED-A3BD-CA5906A88EE8";
inline constexpr const char* kCodeSetCasaTunes = "B57A19FE-25DC-465F-B40B-E996658F9C01";
// A media player reporting the tuned channel, keyed like a TiVo.
inline constexpr const char* kCodeSetChannelStatusPlayer = "6B3CD112-C980-4D62-B126-D0F97593F347";
inline constexpr const char* kCodeSetChromecast = "F46F9215-5390-443D-985A-E95EE22326BC";
// An application started through DIAL.
inline constexpr const char* kCodeSetDIAL = "5BBE52EC-67C7-4B22-910C-D2B24EB4F03B";
inline constexpr const char* kCodeSetDirecTV = "B6BF1B40-EFC3-48B0-A7A5-C96490292AB5";
inline constexpr const char* kCodeSetDirecTVGenieClient = "5A715BA4-A88C-4CC9-AAB5-D62FCB2DEE7A";
inline constexpr const char* kCodeSetDISH = "DCC8E315-D03E-4DB2-AE5F-F927A26D8F1A";
inline constexpr const char* kCodeSetDune = "9AD6AD75-59AA-4A72-86F3-5B4470A95779";
inline constexpr const char* kCodeSetEcobee = "B33291DB-171F-41AF-B1CC-91A8F6401B34";
inline constexpr const char* kCodeSetFireTV = "79A1B299-48A3-4D69-BA51-B036E6E2E9C3";
inline constexpr const char* kCodeSetHDHomeRun = "4FE4E1EE-DE4C-4D94-8FDB-80A8D97473E3";
inline constexpr const char* kCodeSetHEOS = "0EC867D2-B238-44D4-942C-F7515039A18D";
inline constexpr const char* kCodeSetHoneywell = "08A70363-2871-4B84-8FBE-E455A11E07AA";
// Another hub of this kind.
inline constexpr const char* kCodeSetHub = "6DA11148-C830-4234-BDA8-E7C55DD44871";
// A hub agent found on the network.
inline constexpr const char* kCodeSetHubAgent = "66554F3F-0001-45E3-B57C-78D0C94FC9DA";
inline constexpr const char* kCodeSetHue = "F86D0AF3-1005-4CCD-B73C-067DB85969F3";
inline constexpr const char* kCodeSetIndigo = "2DAE69AA-E0E6-47FB-8EC3-DAF7A02AD6B8";
inline constexpr const char* kCodeSetInsteonWeb = "52BD173F-9EF5-4B32-A4C8-7DA47FADB188";
inline constexpr const char* kCodeSetIntegraZone1 = "2D577AF4-1097-46C7-BD2C-34A9DC8286AE";
inline constexpr const char* kCodeSetIntegraZone2 = "2F9CBBBD-15C0-4AE5-991C-E0E56F21262C";
inline constexpr const char* kCodeSetIntegraZone3 = "691A4A27-1070-4A6F-A9E0-CF7C0337B0E2";
inline constexpr const char* kCodeSetIntegraZone4 = "33CF3588-0C20-46B6-9461-38A326EAB750";
inline constexpr const char* kCodeSetIPort = "BC38023C-99F5-497C-8F15-1F037753D9CB";
inline constexpr const char* kCodeSetISY = "F6E83AB0-9F02-401E-AF74-620F13754729";
inline constexpr const char* kCodeSetITunes = "9F5AF143-D2A8-4AF5-A2DD-932B9304F922";
inline constexpr const char* kCodeSetKaleidescape = "08704882-C26F-4FEE-84C7-51405A9AB8AF";
// The web interface beside a Kaleidescape player.
inline constexpr const char* kCodeSetKaleidescapeWeb = "989755A5-DF56-465F-82A9-0AEE09516AAD";
// LG TVs before webOS.
inline constexpr const char* kCodeSetLGTV = "B541477D-ABA0-4F81-93B1-884CE709685F";
inline constexpr const char* kCodeSetLGWebOS = "A3EA8DD8-BDFB-4224-B17E-4B05A42BFF88";
// Lighting answering with hex levels.
inline constexpr const char* kCodeSetLighting = "EE89CDED-2168-4365-84EA-499DB605A709";
// A box keyed with "LIVE TV" first and "." between channel digits.
inline constexpr const char* kCodeSetLiveTVKeyedBox = "EBDD3479-0433-488F-BF64-E389FBEEC257";
// Lutron's devices carry connect parameters that polling must not touch.
inline constexpr const char* kCodeSetLutron = "FCA2CD71-8D70-4271-9E0F-74A3C102F1FC";
inline constexpr const char* kCodeSetMede8er = "892DE3BA-3C86-4D49-A26D-FE7FC27CEA81";
inline constexpr const char* kCodeSetMusicCast = "44F40732-DAA8-44C7-94DC-D49DCF269EE4";
inline constexpr const char* kCodeSetNest = "9B36D578-5DE2-46A7-AA84-4E16686D5C23";
// Old-style Nest devices, removed on load.
inline constexpr const char* kCodeSetOldNest = "DD7705C2-B7C4-4440-88E0-E3BABDF10ACB";
inline constexpr const char* kCodeSetOnkyoZone1 = "29E4F28E-E47A-4CE2-93A9-AA750041BCBF";
inline constexpr const char* kCodeSetOnkyoZone2 = "AF4EDCAF-744A-4D1D-8892-AD33DB3C7B8F";
inline constexpr const char* kCodeSetOnkyoZone3 = "1A4B22C7-93D5-4B62-BF28-48F4A295232C";
inline constexpr const char* kCodeSetOnkyoZone4 = "517FE4A5-7C0A-4D27-B311-DB5153E6B39E";
inline constexpr const char* kCodeSetONVIF = "71B1DF09-7DAD-4CE8-B5DF-B590819D659D";
inline constexpr const char* kCodeSetOppoBinary = "9D099F8E-F262-4920-9A99-DCDCE843A048";
inline constexpr const char* kCodeSetOppoJSON = "12BC2254-506E-4FD5-9F24-99BD25976C82";
inline constexpr const char* kCodeSetOppoLines = "122CF8F8-F1DD-4389-9B22-A1E53EC201C3";
inline constexpr const char* kCodeSetOppoUDP2 = "EEFE0BD6-1D2C-4A96-85A7-AB6657753AB3";
inline constexpr const char* kCodeSetPioneerBluRay = "0655AF2C-E971-499F-AF36-8CA347BCBFB8";
// A player reporting its position as comma-separated fields.
inline constexpr const char* kCodeSetPlayerPositionJSON = "9B1F6136-60E5-49E1-A8AB-226C720F5BCD";
inline constexpr const char* kCodeSetPlexHomeTheater = "F5A0D622-5FE6-49ED-935F-FBFA2A9E3CFE";
inline constexpr const char* kCodeSetPlexHomeTheaterEventClient = "8DBD175F-56F0-4F79-A158-849A3DB6EC9D";
inline constexpr const char* kCodeSetPlexMediaPlayer = "975D9D5C-6150-4E66-8FB7-0165E18DCB93";
inline constexpr const char* kCodeSetPlexMediaServer = "EFA1CBDE-2C90-4BA5-BF65-0E421365DC2C";
inline constexpr const char* kCodeSetRemoteBuddy = "92762F9B-A5CD-4B6E-B387-67DD770B1F03";
// TVs answering UPnP rendering-control queries.
inline constexpr const char* kCodeSetRenderingControlTV = "96A3CC9B-FC4E-4410-9975-EAD0834EE831";
inline constexpr const char* kCodeSetRing = "85BBD765-B318-41E6-8C5C-6E24663224FE";
inline constexpr const char* kCodeSetRoku = "C0CB5082-2A8E-4CD4-81FE-91684AE682AB";
inline constexpr const char* kCodeSetRokuTV = "962F2031-26E8-41B5-8CF3-9E003867B6B7";
// Samsung TVs of 2014 and 2015.
inline constexpr const char* kCodeSetSamsungTV2014 = "8A0900E7-881B-45F9-8C0A-CCF14421729D";
// Samsung TVs of 2016 and 2017.
inline constexpr const char* kCodeSetSamsungTV2016 = "A9068DD4-20E8-41DF-91F8-29F5AF33FC55";
// Samsung TVs of 2018 and 2019.
inline constexpr const char* kCodeSetSamsungTV2018 = "ACC5B509-9F30-4DB1-806E-18A36EF4788B";
inline constexpr const char* kCodeSetSamsungTVPINPairing = "3C44916A-D8EB-4CC5-9043-F2891BBABC7D";
// UPnP rendering control beside a Samsung TV.
inline constexpr const char* kCodeSetSamsungTVRenderingControl = "BDC17BC9-A7A4-4771-9C4C-9085ADAEC085";
// A hub reporting sensor states in lines.
inline constexpr const char* kCodeSetSensorState = "EDFD19BA-2814-4775-BF47-0014EA35C9BF";
inline constexpr const char* kCodeSetShield = "54646BFE-31D4-4BDF-BC1F-17FE23D9779C";
inline constexpr const char* kCodeSetSmartThings = "697173F7-776F-4CBF-BFCD-104D834826B4";
inline constexpr const char* kCodeSetSomfy = "FE1E76BE-DC2F-48B4-A479-C1C8820D652D";
inline constexpr const char* kCodeSetSonos = "1D0DFB53-C021-4503-A5D2-97C5021B99A5";
inline constexpr const char* kCodeSetSonosPandora = "307016ED-831F-4740-BACB-0F5B6BE55354";
inline constexpr const char* kCodeSetSonosRadioDirectory = "E194E2D6-D6B0-4231-9B94-922DBDF4AC2B";
// Sony Blu-ray players from 2012, with a guide.
inline constexpr const char* kCodeSetSonyBluRay2012 = "F6092665-7F6F-4436-B043-21BE5FC29880";
inline constexpr const char* kCodeSetSonyBluRayExtension = "B326A0D1-6101-4B8F-A6DF-2A9A2D41B79D";
inline constexpr const char* kCodeSetSonyBluRayGuide = "65B23AC9-5DA7-44D4-B61E-1B2605132D01";
inline constexpr const char* kCodeSetSonyMediaPlayer = "E6E3C815-D244-453C-9AE3-B747A220005D";
inline constexpr const char* kCodeSetSonyTV = "08D8FF07-283B-44C3-BF8F-6CE7552F68FA";
inline constexpr const char* kCodeSetTiVo = "C5D9652B-5925-4E80-890E-6E3756121678";
// A TV answering volume queries with JSON.
inline constexpr const char* kCodeSetTVVolumeJSON = "6506F9B3-9EBB-4849-B996-BC9398A7797E";
inline constexpr const char* kCodeSetVera = "30C19A04-3960-4FC5-8FEE-84EA13416374";
inline constexpr const char* kCodeSetVizio = "BFF4F9D4-CAA4-4159-A035-C421F16058B5";
inline constexpr const char* kCodeSetVLC = "7DAA325F-0CA8-4E74-AAA7-D1777CA9D3C6";
inline constexpr const char* kCodeSetWDTV = "42FC813D-EC17-4EC1-803F-13773D66D295";
inline constexpr const char* kCodeSetWeMo = "334D0761-D2C3-4440-A423-32A2661362FF";
// A player taking its position as a whole percent.
inline constexpr const char* kCodeSetWholePercentPosition = "EADF4053-73FA-4F1A-BFB8-57ED045AB61A";
// XBMC and Kodi.
inline constexpr const char* kCodeSetXBMC = "B940A636-D111-4A91-9FAE-0B4C620F044A";
inline constexpr const char* kCodeSetXBMCEventClient = "229BF179-3EE2-4435-AE6C-CF543A637C71";
inline constexpr const char* kCodeSetYamahaExtendedControl = "C43A7849-DE25-472B-BA15-485C8BC9904E";

// Device families: one "family" value shared by several code sets.
inline constexpr const char* kDeviceFamilyMusicCast = "7A5AF04C-7782-4713-B386-9255360B593B";
